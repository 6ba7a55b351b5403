/*
 * Converts a chunk index between its byte layout and StreamIndex, and supplies the SHA-256 helpers
 * used for chunks and whole streams. parse_index checks the header, then each record, then lets
 * recount derive the offsets and totals, which must equal the stored ones. serialize_index writes
 * the same layout but takes the totals as they stand, so recount has to run after any change to
 * the chunks.
 */
#include "stream/index.h"

#include <openssl/evp.h>

#include <cstring>
#include <string_view>

#include "stream/chunker.h"

namespace kestrel {
namespace {

// The length is given explicitly because a view built from the bare literal would end before its
// zero byte.
constexpr std::string_view kMagic{"KSTRIDX\0", 8};
constexpr std::size_t kHeaderSize = 48;
// Two u32 sizes and two 32-byte hashes: 4 + 4 + 32 + 32.
constexpr std::size_t kRecordSize = 72;

// Shifting makes the byte order independent of the host: 0x01020304 is appended as 04 03 02 01.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
}

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
}

// Starts at the highest byte and shifts it up as lower ones join: 10 27 00 00 gives 0x2710, which
// is 10000. The caller must have made sure that at + width lies within bytes.
std::uint64_t get_le(std::span<const std::uint8_t> bytes, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) {
    v = (v << 8) | bytes[at + static_cast<std::size_t>(i)];
  }
  return v;
}

std::unexpected<Error> bad_index(std::string cause) {
  return fail("The release's chunk index is damaged", ErrorKind::archive, std::move(cause));
}

// Bounds both sizes of one record; number serves only the message. Zero is refused as well as too
// much, so each accepted chunk covers at least one byte in the stream and in the packed file.
Result<void> check_record(const ChunkRecord& record, std::size_t number) {
  // A zstd frame of a chunk never needs much more room than the chunk itself; a far larger
  // packed size would only make the reader fetch and hold bytes that cannot be right.
  const std::uint64_t packed_limit = kMaxChunk + kMaxChunk / 8 + 1024;
  if (record.size == 0 || record.size > kMaxChunk) {
    return bad_index("chunk " + std::to_string(number) + " claims " + std::to_string(record.size) +
                     " bytes");
  }
  if (record.packed_size == 0 || record.packed_size > packed_limit) {
    return bad_index("chunk " + std::to_string(number) + " claims " +
                     std::to_string(record.packed_size) + " packed bytes");
  }
  return {};
}

}  // namespace

// Running sums give the offsets: packed sizes 100, 50 and 70 give packed offsets 0, 100 and 150
// and a total of 220. A u32 count of u32 sizes cannot overflow the 64-bit sums.
void StreamIndex::recount() {
  std::uint64_t offset = 0;
  std::uint64_t packed_offset = 0;
  for (ChunkRecord& chunk : chunks) {
    chunk.offset = offset;
    chunk.packed_offset = packed_offset;
    offset += chunk.size;
    packed_offset += chunk.packed_size;
  }
  stream_size = offset;
  packed_size = packed_offset;
}

std::vector<std::uint8_t> serialize_index(const StreamIndex& index) {
  std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
  out.reserve(kHeaderSize + kRecordSize * index.chunks.size());
  put_u32(out, kStreamFormatVersion);
  put_u32(out, static_cast<std::uint32_t>(index.chunks.size()));
  put_u64(out, index.stream_size);
  put_u64(out, index.packed_size);
  // The two dictionary fields; parse_index refuses an index where either is not zero.
  put_u64(out, 0);
  put_u64(out, 0);
  for (const ChunkRecord& chunk : index.chunks) {
    put_u32(out, chunk.size);
    put_u32(out, chunk.packed_size);
    out.insert(out.end(), chunk.id.begin(), chunk.id.end());
    out.insert(out.end(), chunk.packed_hash.begin(), chunk.packed_hash.end());
  }
  return out;
}

Result<StreamIndex> parse_index(std::span<const std::uint8_t> bytes) {
  // The size test comes first so that the magic comparison and all the fixed header reads below
  // stay inside the buffer.
  if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0) {
    return bad_index("not a chunk index");
  }
  const auto version = get_le(bytes, 8, 4);
  if (version != kStreamFormatVersion) {
    return bad_index("format version " + std::to_string(version) +
                     " is not known to this installer");
  }
  const auto count = get_le(bytes, 12, 4);
  // The count must match the bytes exactly before it sizes anything: 192 bytes leave 144 after the
  // header, so only a count of 2 passes. Dividing the real length avoids multiplying an unchecked
  // count. Refusing zero also lets the fetcher use chunks.size() - 1 as the last chunk.
  if (count == 0 || (bytes.size() - kHeaderSize) / kRecordSize != count ||
      (bytes.size() - kHeaderSize) % kRecordSize != 0) {
    return bad_index(std::to_string(count) + " chunks do not fit " + std::to_string(bytes.size()) +
                     " bytes");
  }
  if (get_le(bytes, 32, 8) != 0 || get_le(bytes, 40, 8) != 0) {
    return bad_index("a compression dictionary is not supported by this format version");
  }
  StreamIndex index;
  index.chunks.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Record 1, for example, starts at 48 + 72 = 120; its id follows at 128 and its packed hash at
    // 160.
    const std::size_t at = kHeaderSize + i * kRecordSize;
    ChunkRecord& chunk = index.chunks[i];
    chunk.size = static_cast<std::uint32_t>(get_le(bytes, at, 4));
    chunk.packed_size = static_cast<std::uint32_t>(get_le(bytes, at + 4, 4));
    std::memcpy(chunk.id.data(), bytes.data() + at + 8, 32);
    std::memcpy(chunk.packed_hash.data(), bytes.data() + at + 40, 32);
    KESTREL_TRY(check_record(chunk, i));
  }
  index.recount();
  // The stored totals are only compared, never adopted; the ones kept come from the records.
  if (index.stream_size != get_le(bytes, 16, 8) || index.packed_size != get_le(bytes, 24, 8)) {
    return bad_index("the totals do not match the chunks");
  }
  return index;
}

Sha256 sha256_of(std::span<const std::uint8_t> bytes) {
  Sha256 digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

// Defined here so that the header needs no OpenSSL types. The builder owns it through a raw
// pointer, which is why copying is deleted.
struct Sha256Builder::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
};

Sha256Builder::Sha256Builder() : state_(new State) {
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
}

Sha256Builder::~Sha256Builder() {
  EVP_MD_CTX_free(state_->ctx);
  delete state_;
}

void Sha256Builder::update(std::span<const std::uint8_t> bytes) {
  EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

// Ends the computation: the context takes no more updates after this, so call it once, after the
// last piece.
Sha256 Sha256Builder::finish() {
  Sha256 out{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->ctx, out.data(), &length);
  return out;
}

std::string to_hex(const Sha256& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t byte : digest) {
    // High half first, so 0xa7 becomes "a7".
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 15]);
  }
  return out;
}

// Accepts either letter case, while to_hex writes lower case. The length is checked first so the
// loop can read two digits per byte without running past the end.
Result<Sha256> sha256_from_hex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') {
      return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
    }
    return -1;
  };
  Sha256 out{};
  if (hex.size() != 2 * out.size()) {
    return fail("not a SHA-256", ErrorKind::archive, std::string(hex));
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = digit(hex[2 * i]);
    const int low = digit(hex[2 * i + 1]);
    if (high < 0 || low < 0) {
      return fail("not a SHA-256", ErrorKind::archive, std::string(hex));
    }
    // Both digits are known to be 0 to 15 here, so the result fits a byte: "a7" gives 10 * 16 + 7
    // = 167.
    out[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return out;
}

}  // namespace kestrel
