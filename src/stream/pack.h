// Packing a release into its chunked form, and reading a tree on disk back into chunks: the two
// ends of the same pipeline (canonical tar, content-defined cuts), so that a chunk the release
// tool packed and a chunk the installer finds in an installed copy have the same identity when
// they hold the same bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "stream/canonical_tar.h"
#include "stream/index.h"

namespace kestrel {

struct PackedStream {
  StreamIndex index;
  Sha256 stream_hash{};  // SHA-256 of the whole uncompressed stream (the canonical tar)
};

// Writes the compressed chunks of `entries` under `root` to `stream_file` (created or replaced)
// and answers their index. Chunks are compressed on up to `threads` threads; the file's bytes do
// not depend on the thread count.
Result<PackedStream> pack_stream(const std::filesystem::path& root,
                                 const std::vector<std::string>& entries,
                                 const std::filesystem::path& stream_file, int level,
                                 unsigned threads);

// Cuts the canonical tar of `entries` under `root` into chunks and hands each chunk, with its
// identity, to `chunk`. Nothing is kept: a caller keeps the chunks it wants. With `skipped`, a
// member that cannot be read is left out and told of, as write_canonical_tar does, and the
// members after it are still cut: a tree read only for what it may hold gives all it can.
using ChunkVisitor = std::function<Result<void>(const Sha256& id, std::span<const std::uint8_t>)>;
Result<void> scan_chunks(const std::filesystem::path& root, const std::vector<std::string>& entries,
                         const ChunkVisitor& chunk, const SkippedMember& skipped = {});

}  // namespace kestrel
