// One chunk on its way into and out of the stream file. Packing compresses each chunk on its own
// (a zstd frame), so any chunk can be fetched, verified and unpacked without its neighbours.
// Opening is the one gate between outside bytes and the decompressor: the packed bytes must
// match the index before zstd reads them, and what comes out must match the chunk's identity
// before anyone else does.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"
#include "stream/index.h"

namespace kestrel {

// zstd's own scale; 19 is what a release is packed with, lower levels serve tests and drafts.
inline constexpr int kReleaseChunkLevel = 19;

struct PackedChunk {
  ChunkRecord record;  // sizes and both hashes; offsets are left for the index to fill
  std::vector<std::uint8_t> packed;
};

Result<PackedChunk> pack_chunk(std::span<const std::uint8_t> chunk, int level);

// The chunk's uncompressed bytes, or kind `checksum` when the packed bytes or what they unpack to
// are not what the index says (the cause names the chunk and its offset in the stream).
Result<std::vector<std::uint8_t>> open_chunk(const ChunkRecord& record, std::size_t number,
                                             std::span<const std::uint8_t> packed);

// For a seed read from disk: its bytes stand in for the chunk only when their hash is the id.
bool matches_chunk(const ChunkRecord& record, std::span<const std::uint8_t> bytes);

}  // namespace kestrel
