/*
 * Finds page files in the table compiled into the executable, decompresses them anew on each read
 * and derives their MIME type. read() depends on find(), which depends on files() being sorted by
 * path. mime_type() looks only at the text of the path, so the file need not exist.
 */
#include "shell/embedded.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <brotli/decode.h>

namespace kestrel::embedded {

const File* find(std::string_view path) {
  auto all = files();
  // Gives the first entry not below the path, which may be a neighbour: with "/a" and "/c" stored,
  // "/b" lands on "/c". Hence the equality test.
  auto it = std::lower_bound(all.begin(), all.end(), path,
                             [](const File& f, std::string_view p) { return f.path < p; });
  if (it == all.end() || it->path != path) {
    return nullptr;
  }
  return &*it;
}

Result<std::string> read(std::string_view path) {
  const File* file = find(path);
  if (file == nullptr) {
    return fail("no page file " + std::string(path));
  }
  std::string out(file->size, '\0');
  // Goes in as the buffer's capacity and comes back as the bytes written, so both longer and
  // shorter data than recorded is noticed.
  std::size_t out_size = out.size();
  auto status = BrotliDecoderDecompress(
      file->compressed.size(), reinterpret_cast<const std::uint8_t*>(file->compressed.data()),
      &out_size, reinterpret_cast<std::uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || out_size != file->size) {
    return fail("page file " + std::string(path) + " is damaged");
  }
  return out;
}

std::string_view mime_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes{{
      {"css", "text/css"},         {"gif", "image/gif"},         {"htm", "text/html"},
      {"html", "text/html"},       {"ico", "image/x-icon"},      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},       {"js", "text/javascript"},    {"json", "application/json"},
      {"map", "application/json"}, {"mjs", "text/javascript"},   {"otf", "font/otf"},
      {"png", "image/png"},        {"svg", "image/svg+xml"},     {"ttf", "font/ttf"},
      {"txt", "text/plain"},       {"wasm", "application/wasm"}, {"webp", "image/webp"},
      {"woff", "font/woff"},       {"woff2", "font/woff2"},
  }};
  // Only the last segment counts, so the dot in "/v1.2/readme" is not taken for an extension.
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot + 1 < name.size()) {
    std::string ext(name.substr(dot + 1));
    // Makes "LOGO.PNG" match "png"; unsigned char keeps bytes above 127 from reaching tolower as
    // negative values.
    std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [e, type] : kTypes) {
      if (e == ext) {
        return type;
      }
    }
  }
  return "application/octet-stream";
}

}  // namespace kestrel::embedded
