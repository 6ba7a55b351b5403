// The index of a release stream: what a chunked release publishes beside the stream so that an
// installer can verify every chunk before its decompressor or unpacker sees a byte of it.
//
// Layout (all integers little-endian), fixed so that any release tool and any installer of the
// same format version agree on it:
//   header, 48 bytes:
//     magic "KSTRIDX\0" (8) | format version u32 | chunk count u32 |
//     stream size u64 (uncompressed) | packed size u64 (the stream file) |
//     dictionary offset u64 | dictionary size u64 (0 and 0: no dictionary)
//   then one record per chunk, 72 bytes:
//     size u32 (uncompressed) | packed size u32 |
//     SHA-256 of the uncompressed bytes (the chunk's identity: a seed on disk that holds these
//     bytes may stand in for it) | SHA-256 of the packed bytes (checked before decompression)
// Chunks lie back to back in the stream file in index order; a chunk's offset is the sum of the
// packed sizes before it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kestrel {

using Sha256 = std::array<std::uint8_t, 32>;

inline constexpr std::uint32_t kStreamFormatVersion = 1;

struct ChunkRecord {
  std::uint32_t size = 0;
  std::uint32_t packed_size = 0;
  Sha256 id{};
  Sha256 packed_hash{};
  std::uint64_t offset = 0;         // in the uncompressed stream (derived, not stored)
  std::uint64_t packed_offset = 0;  // in the stream file (derived, not stored)

  friend bool operator==(const ChunkRecord&, const ChunkRecord&) = default;
};

struct StreamIndex {
  std::vector<ChunkRecord> chunks;
  std::uint64_t stream_size = 0;
  std::uint64_t packed_size = 0;

  // Fills the derived offsets and the two totals from the chunk sizes.
  void recount();
};

std::vector<std::uint8_t> serialize_index(const StreamIndex& index);

// Reads an index from outside: every count, size and total is checked against the bytes there
// are and against each other, so a hostile index can neither make the reader allocate more than
// it holds nor describe chunks that overlap or run past the stream. Fails with kind `archive`.
Result<StreamIndex> parse_index(std::span<const std::uint8_t> bytes);

Sha256 sha256_of(std::span<const std::uint8_t> bytes);

// The SHA-256 of bytes that come piece by piece (the whole stream).
class Sha256Builder {
 public:
  Sha256Builder();
  ~Sha256Builder();
  Sha256Builder(const Sha256Builder&) = delete;
  Sha256Builder& operator=(const Sha256Builder&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  Sha256 finish();

 private:
  struct State;
  State* state_;
};
std::string to_hex(const Sha256& digest);
// 64 hexadecimal digits; fails (kind archive) for anything else.
Result<Sha256> sha256_from_hex(std::string_view hex);

}  // namespace kestrel
