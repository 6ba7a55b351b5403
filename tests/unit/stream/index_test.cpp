/*
 * Covers the serialized stream index and the packed chunks it describes. The index tests build a
 * small StreamIndex, turn it into bytes and parse it back, whole or after an edit at a fixed byte
 * position, so a change of layout has to be followed in those positions. The codec tests pack
 * bytes into a record and a frame, then tamper with one or the other before open_chunk(). A bad
 * index is refused as an archive error, a bad chunk as a checksum error.
 */
#include "stream/index.h"

#include <gtest/gtest.h>

#include <zstd.h>
#include <functional>
#include <string>

#include "stream/chunk_codec.h"

namespace kestrel {
namespace {

// Each chunk gets its own sizes and hashes, so records that were swapped or mixed up would show.
// Offsets and totals are left to recount(), which has to run after the last chunk is added.
StreamIndex sample_index() {
  StreamIndex index;
  for (std::uint32_t i = 0; i < 3; ++i) {
    ChunkRecord r;
    r.size = 20000 + i;
    r.packed_size = 900 + i;
    r.id.fill(static_cast<std::uint8_t>(i));
    r.packed_hash.fill(static_cast<std::uint8_t>(0x80 + i));
    index.chunks.push_back(r);
  }
  index.recount();
  return index;
}

// Writes the low byte first, so 2 becomes 02 00 00 00. There is no bounds check: four bytes must
// exist from `at` on.
void put_u32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

TEST(StreamIndex, RoundTripsWithItsOffsets) {
  const StreamIndex index = sample_index();
  const auto parsed = parse_index(serialize_index(index));
  ASSERT_TRUE(parsed) << parsed.error().detail;
  EXPECT_EQ(parsed->chunks, index.chunks);
  // Each offset is the sum of the sizes before it: 20000 + 20001 = 40001, and packed 900 + 901 =
  // 1801. The totals add the third chunk: 40001 + 20002 = 60003 and 1801 + 902 = 2703.
  EXPECT_EQ(parsed->chunks[2].offset, 40001U);
  EXPECT_EQ(parsed->chunks[2].packed_offset, 1801U);
  EXPECT_EQ(parsed->stream_size, 60003U);
  EXPECT_EQ(parsed->packed_size, 2703U);
}

// Hostile or damaged indexes: each is refused with kind archive, none makes the reader allocate
// what the bytes do not hold.
TEST(StreamIndex, RefusesWhatDoesNotAddUp) {
  using Edit = std::function<void(std::vector<std::uint8_t>&)>;
  // The edits rely on this layout: version at byte 8, chunk count at 12, stream total at 16,
  // packed total at 24, and the first record at 48 with its size followed by its packed size.
  const std::vector<std::pair<std::string, Edit>> cases = {
      {"empty", [](auto& b) { b.clear(); }},
      {"truncated header", [](auto& b) { b.resize(20); }},
      {"truncated record", [](auto& b) { b.pop_back(); }},
      {"an extra byte", [](auto& b) { b.push_back(0); }},
      {"wrong magic", [](auto& b) { b[0] = 'X'; }},
      {"unknown version", [](auto& b) { put_u32(b, 8, 2); }},
      {"count larger than the records", [](auto& b) { put_u32(b, 12, 4); }},
      {"a count of a billion", [](auto& b) { put_u32(b, 12, 1000000000); }},
      {"zero chunks",
       [](auto& b) {
         put_u32(b, 12, 0);
         // Cuts the records off as well, so that the length agrees with a count of zero.
         b.resize(48);
       }},
      {"stream total off by one", [](auto& b) { b[16] ^= 1; }},
      {"packed total off by one", [](auto& b) { b[24] ^= 1; }},
      {"a dictionary", [](auto& b) { b[40] = 1; }},
      {"a chunk of zero bytes", [](auto& b) { put_u32(b, 48, 0); }},
      {"a chunk over the maximum", [](auto& b) { put_u32(b, 48, 256 * 1024 + 1); }},
      {"a packed size far past any frame", [](auto& b) { put_u32(b, 52, 1u << 30); }},
  };
  const auto good = serialize_index(sample_index());
  for (const auto& [name, edit] : cases) {
    // A fresh copy for each row, so edits do not add up.
    auto bytes = good;
    edit(bytes);
    const auto parsed = parse_index(bytes);
    ASSERT_FALSE(parsed) << name;
    EXPECT_EQ(parsed.error().kind, ErrorKind::archive) << name;
  }
}

// Repeats a phrase of 20 characters and shifts its letters by 0, 1 or 2, changing every 997 bytes:
// byte 997 is the "o" of "fox" plus 1, a "p". The result compresses well but is not one plain
// repetition.
std::vector<std::uint8_t> text_bytes(std::size_t size) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<std::uint8_t>("the quick brown fox "[i % 20] + (i / 997) % 3);
  }
  return out;
}

TEST(ChunkCodec, OpensWhatItPacked) {
  const auto bytes = text_bytes(70000);
  auto packed = pack_chunk(bytes, 3);
  ASSERT_TRUE(packed);
  EXPECT_LT(packed->packed.size(), bytes.size());
  const auto opened = open_chunk(packed->record, 0, packed->packed);
  ASSERT_TRUE(opened) << opened.error().detail;
  EXPECT_EQ(*opened, bytes);
  EXPECT_TRUE(matches_chunk(packed->record, bytes));
  auto other = bytes;
  other[5] ^= 1;
  EXPECT_FALSE(matches_chunk(packed->record, other));
}

// Every way the packed bytes can differ from what the index vouches for ends in a checksum
// failure that names the chunk and where it lies, before or instead of decompressing.
TEST(ChunkCodec, RefusesBytesTheIndexDoesNotVouchFor) {
  const auto bytes = text_bytes(50000);
  auto packed = pack_chunk(bytes, 3).value();
  // pack_chunk() sees only the bytes, not their place in the stream, so the offset is filled in
  // here. It has to happen before the copies below, since every case is expected to report it.
  packed.record.offset = 123456;

  auto flipped = packed.packed;
  flipped[flipped.size() / 2] ^= 0x40;
  auto short_body = packed.packed;
  short_body.pop_back();

  // A well-formed frame whose own hash the index carries but that unpacks to other bytes.
  auto impostor = packed;
  // The packed size and hash match this frame, so those checks pass. The id still belongs to the
  // original bytes, and only comparing it with the unpacked content reveals the difference.
  auto other = bytes;
  other[100] ^= 1;
  auto other_packed = pack_chunk(other, 3).value();
  impostor.packed = other_packed.packed;
  impostor.record.packed_size = other_packed.record.packed_size;
  impostor.record.packed_hash = other_packed.record.packed_hash;
  impostor.record.id = packed.record.id;

  // A frame that declares more bytes than the index: zstd must never be asked to write them.
  auto bigger = pack_chunk(text_bytes(60000), 3).value();
  // The record still says 50000 bytes while the frame unpacks to 60000; its packed size and hash
  // are made to match, so they cannot be what gives it away.
  auto liar = packed;
  liar.packed = bigger.packed;
  liar.record.packed_size = bigger.record.packed_size;
  liar.record.packed_hash = bigger.record.packed_hash;

  const std::vector<std::pair<std::string, PackedChunk>> cases = {
      {"a flipped byte", {packed.record, flipped}},
      {"a missing byte", {packed.record, short_body}},
      {"other content", impostor},
      {"a frame of another size", liar},
  };
  for (const auto& [name, chunk] : cases) {
    const auto opened = open_chunk(chunk.record, 7, chunk.packed);
    ASSERT_FALSE(opened) << name;
    EXPECT_EQ(opened.error().kind, ErrorKind::checksum) << name;
    // The 7 passed to open_chunk() serves as the chunk's number in the message.
    EXPECT_NE(opened.error().detail.find("chunk 7 at stream offset 123456"), std::string::npos)
        << name << ": " << opened.error().detail;
  }
}

}  // namespace
}  // namespace kestrel
