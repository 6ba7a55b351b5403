/*
 * Compresses single chunks into zstd frames and restores them, with the record's sizes and SHA-256
 * hashes tying the two directions together. Packing fills those four fields; opening checks the
 * packed bytes, then the frame's declared size, then the unpacked bytes, and returns data only if
 * all agree. No state is kept between calls.
 */
#include "stream/chunk_codec.h"

#include <zstd.h>

#include <string>

namespace kestrel {
namespace {

std::string where(const ChunkRecord& record, std::size_t number) {
  return "chunk " + std::to_string(number) + " at stream offset " + std::to_string(record.offset);
}

}  // namespace

Result<PackedChunk> pack_chunk(std::span<const std::uint8_t> chunk, int level) {
  PackedChunk out;
  // The bound is zstd's worst case, so even incompressible input fits, coming out slightly larger
  // than it went in.
  out.packed.resize(ZSTD_compressBound(chunk.size()));
  const std::size_t written =
      ZSTD_compress(out.packed.data(), out.packed.size(), chunk.data(), chunk.size(), level);
  if (ZSTD_isError(written) != 0U) {
    return fail("A chunk could not be compressed", ErrorKind::internal, ZSTD_getErrorName(written));
  }
  // Trim before hashing: packed_hash must cover the frame alone, or open_chunk would refuse it.
  out.packed.resize(written);
  out.record.size = static_cast<std::uint32_t>(chunk.size());
  out.record.packed_size = static_cast<std::uint32_t>(written);
  out.record.id = sha256_of(chunk);
  out.record.packed_hash = sha256_of(out.packed);
  return out;
}

Result<std::vector<std::uint8_t>> open_chunk(const ChunkRecord& record, std::size_t number,
                                             std::span<const std::uint8_t> packed) {
  if (packed.size() != record.packed_size || sha256_of(packed) != record.packed_hash) {
    return fail("A downloaded part of the application is damaged", ErrorKind::checksum,
                where(record, number) + ": the compressed bytes do not match the index");
  }
  // The frame's own size field must agree with the index, so zstd never writes past the buffer
  // that the index sized and a frame cannot expand beyond what the index vouched for.
  const unsigned long long declared = ZSTD_getFrameContentSize(packed.data(), packed.size());
  // zstd reports an unknown size or an unreadable header as the two highest 64-bit values, which
  // no 32-bit size equals, so those frames fail here too.
  if (declared != record.size) {
    return fail("A downloaded part of the application is damaged", ErrorKind::checksum,
                where(record, number) + ": the compressed frame declares another size");
  }
  std::vector<std::uint8_t> out(record.size);
  const std::size_t got = ZSTD_decompress(out.data(), out.size(), packed.data(), packed.size());
  if (ZSTD_isError(got) != 0U || got != record.size || sha256_of(out) != record.id) {
    return fail("A downloaded part of the application is damaged", ErrorKind::checksum,
                where(record, number) + ": the unpacked bytes do not match the index");
  }
  return out;
}

bool matches_chunk(const ChunkRecord& record, std::span<const std::uint8_t> bytes) {
  // Comparing sizes first spares hashing a seed of the wrong length.
  return bytes.size() == record.size && sha256_of(bytes) == record.id;
}

}  // namespace kestrel
