// The page files compiled into the executable. tools/embed writes the table from a folder (the
// page's dist/, or the fallback page): each file stored Brotli-compressed under its path from the
// folder's root, with a leading "/" ("/index.html", "/font/Nunito Sans-Bold600.ttf").
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kestrel::embedded {

struct File {
  std::string_view path;
  std::string_view compressed;  // Brotli stream
  std::size_t size;             // bytes after decompression
};

// Every embedded file, sorted by path. Defined by the generated source.
std::span<const File> files();

// The file at this path, or nullptr.
const File* find(std::string_view path);

// The decompressed bytes of the file at this path. Fails with "no page file <path>" for an
// unknown path, and with a text naming the path when its data is damaged.
Result<std::string> read(std::string_view path);

// The MIME type served for a path, by its extension; "application/octet-stream" for unknown ones.
std::string_view mime_type(std::string_view path);

}  // namespace kestrel::embedded
