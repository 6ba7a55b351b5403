/*
 * Feeds generated bytes through a Chunker and compares the chunks its callback receives. Most
 * tests go through cut(), which writes the data in pieces, calls finish() for the remainder and
 * returns copies of the chunks. Together they require that chunks join up to the input, respect
 * the size limits, and depend on the content rather than on the size of the writes.
 */
#include "stream/chunker.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "stream/index.h"

namespace kestrel {
namespace {

// The standard fixes the output of mt19937, so a seed gives the same bytes, and the same cuts, on
// every platform.
std::vector<std::uint8_t> random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> out(size);
  for (auto& b : out) {
    b = static_cast<std::uint8_t>(gen());
  }
  return out;
}

// Cuts `data`, fed in pieces of `piece` bytes, and answers the chunks.
std::vector<std::vector<std::uint8_t>> cut(const std::vector<std::uint8_t>& data,
                                           std::size_t piece = 4096) {
  std::vector<std::vector<std::uint8_t>> chunks;
  Chunker chunker(
      [&](std::span<const std::uint8_t> c) { chunks.emplace_back(c.begin(), c.end()); });
  for (std::size_t at = 0; at < data.size(); at += piece) {
    chunker.write(std::span(data).subspan(at, std::min(piece, data.size() - at)));
  }
  chunker.finish();
  return chunks;
}

// Being a set, it counts chunks with equal content once.
std::set<std::string> identities(const std::vector<std::vector<std::uint8_t>>& chunks) {
  std::set<std::string> ids;
  for (const auto& c : chunks) {
    ids.insert(to_hex(sha256_of(c)));
  }
  return ids;
}

TEST(Chunker, CutsWithinTheSizeBoundsAndLosesNoByte) {
  const auto data = random_bytes(4 << 20, 1);
  const auto chunks = cut(data);
  std::vector<std::uint8_t> joined;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_LE(chunks[i].size(), kMaxChunk);
    // The last chunk is whatever remains at finish() and may be shorter than the minimum.
    if (i + 1 < chunks.size()) {
      EXPECT_GE(chunks[i].size(), kMinChunk);
    }
    joined.insert(joined.end(), chunks[i].begin(), chunks[i].end());
  }
  EXPECT_EQ(joined, data);
  // Content-defined, not fixed-size: random data averages near the target size.
  const double average = static_cast<double>(data.size()) / static_cast<double>(chunks.size());
  EXPECT_GT(average, kMinChunk + 8 * 1024);
  EXPECT_LT(average, kMaxChunk / 2);
}

TEST(Chunker, TheCutsDoNotDependOnHowTheBytesArrive) {
  const auto data = random_bytes(1 << 20, 2);
  // Covers single bytes, a piece size that lines up with no power of two, and everything in one
  // write.
  EXPECT_EQ(cut(data, 1), cut(data, 65536));
  EXPECT_EQ(cut(data, 7), cut(data, data.size()));
}

TEST(Chunker, AnInsertionChangesOnlyTheChunksAroundIt) {
  const auto data = random_bytes(4 << 20, 3);
  auto edited = data;
  const auto extra = random_bytes(100, 4);
  edited.insert(edited.begin() + (2 << 20), extra.begin(), extra.end());
  const auto before = identities(cut(data));
  const auto after = identities(cut(edited));
  // Counts the chunks of the edited data that the original also had. Up to three may be new, which
  // leaves one to spare.
  std::size_t shared = 0;
  for (const auto& id : after) {
    shared += before.count(id);
  }
  // All but the one or two chunks that hold the insertion survive it.
  EXPECT_GE(shared + 3, after.size());
}

// Three boundaries and a finish() give just two chunks: a boundary with nothing pending, at the
// start or right after another, must not emit an empty chunk.
TEST(Chunker, AForcedBoundaryStartsAChunkAndIsANoOpAtOne) {
  std::vector<std::vector<std::uint8_t>> chunks;
  Chunker chunker(
      [&](std::span<const std::uint8_t> c) { chunks.emplace_back(c.begin(), c.end()); });
  const std::vector<std::uint8_t> small(100, 'a');
  chunker.boundary();
  chunker.write(small);
  chunker.boundary();
  chunker.boundary();
  chunker.write(small);
  chunker.finish();
  ASSERT_EQ(chunks.size(), 2U);
  EXPECT_EQ(chunks[0].size(), 100U);
  EXPECT_EQ(chunks[1].size(), 100U);
}

// Uniform bytes offer no place to cut, so only the size limit ends a chunk. Three chunks from
// three times the maximum also means finish() adds no empty one.
TEST(Chunker, UniformBytesAreCutAtTheMaximum) {
  const std::vector<std::uint8_t> zeros(kMaxChunk * 3, 0);
  const auto chunks = cut(zeros);
  ASSERT_EQ(chunks.size(), 3U);
  EXPECT_EQ(chunks[0].size(), kMaxChunk);
}

}  // namespace
}  // namespace kestrel
