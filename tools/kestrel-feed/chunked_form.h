// The chunked form of one release archive: its content unpacked into a scratch folder with the
// installer's own extraction, serialised as the canonical stream, cut and compressed chunk by
// chunk into "<stem>.kstream", with the chunks' index in "<stem>.kindex", both beside the archive.
// Checking reads a chunked form back against its archive, so that a release re-packed after its
// chunks were made is caught by the maker, not by users.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "stream/index.h"

namespace kestrel::feed_tool {

struct ChunkedFiles {
  std::string stream_file;  // file names beside the archive (check: or absolute paths)
  std::string index_file;
  std::uint64_t stream_size = 0;   // bytes of the .kstream file
  std::uint64_t index_size = 0;    // bytes of the .kindex file
  std::uint64_t content_size = 0;  // bytes of the uncompressed stream
  std::string content_sha256;      // hex, of the uncompressed stream
  std::string index_sha256;        // hex, of the .kindex file
  std::size_t chunks = 0;
};

// Which top-level entries of an unpacked archive the stream carries: the `.app` bundle for the
// application, everything but Mac metadata for a component.
enum class ArchiveRole { application, component };

Result<ChunkedFiles> write_chunked_form(const std::filesystem::path& archive, ArchiveRole role,
                                        int level);

// Fails (kind archive) when the stream or the index beside `archive` do not match what the
// archive holds now, or do not match `expected` (the feed's sizes and hashes); the cause names the
// first chunk that differs.
Result<void> check_chunked_form(const std::filesystem::path& archive, ArchiveRole role,
                                const ChunkedFiles& expected);

// Reads an index file written by write_chunked_form (for --previous).
Result<StreamIndex> read_index_file(const std::filesystem::path& path);

// The bytes an installer holding the release of `previous` fetches for `next`: the ranges it asks
// for, gaps merged as the installer merges them.
std::uint64_t update_bytes(const StreamIndex& previous, const StreamIndex& next);

}  // namespace kestrel::feed_tool
