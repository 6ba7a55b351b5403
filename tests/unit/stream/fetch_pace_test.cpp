// How the network side cuts its ranges: each connection's next range from what it measured of its
// last one, and a range cut at a chunk boundary with the rest kept for the next connection.
#include <gtest/gtest.h>

#include "stream/fetch.h"

namespace kestrel {
namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;

TEST(PacedRangeLength, TheWaitForAnAnswerCostsAboutATwentiethOfTheRange) {
  struct Case {
    const char* what;
    RangePace pace;
    std::uint64_t shortest;
    std::uint64_t longest;
    std::uint64_t expected;
  };
  const double rate = 10.0 * MiB;
  const Case cases[] = {
      {"nothing measured yet", {}, 512 * KiB, 8 * MiB, 512 * KiB},
      {"a rate without a wait", {rate, 0}, 512 * KiB, 8 * MiB, 512 * KiB},
      {"an answer within 2 ms", {rate, 0.002}, 512 * KiB, 8 * MiB, 512 * KiB},
      {"an answer after 10 ms",
       {rate, 0.010},
       512 * KiB,
       8 * MiB,
       static_cast<std::uint64_t>(19 * rate * 0.010)},
      {"a distant server", {rate, 0.150}, 512 * KiB, 8 * MiB, 8 * MiB},
      {"a slow link far away", {100.0 * KiB, 0.300}, 512 * KiB, 8 * MiB, 570 * KiB},
      {"a ceiling under the floor", {rate, 0.150}, 512 * KiB, 256 * KiB, 512 * KiB},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(static_cast<double>(paced_range_length(c.pace, c.shortest, c.longest)),
                static_cast<double>(c.expected), 1.0)
        << c.what;
  }
}

// Chunks of 100, 200, 300, ... packed bytes, back to back.
StreamIndex index_of(std::size_t chunks) {
  StreamIndex index;
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < chunks; ++i) {
    ChunkRecord record;
    record.packed_size = static_cast<std::uint32_t>(100 * (i + 1));
    record.packed_offset = offset;
    offset += record.packed_size;
    index.chunks.push_back(record);
  }
  index.packed_size = offset;
  return index;
}

TEST(SplitRange, CutsAtAChunkBoundaryAndKeepsTheRest) {
  const StreamIndex index = index_of(8);
  // Chunks 2 to 5: [300, 600), [600, 1000), [1000, 1500), [1500, 2100).
  const FetchRange whole{2, 5, 300, 2100, false};
  struct Case {
    const char* what;
    std::uint64_t most;
    FetchRange head;
    std::optional<FetchRange> rest;
  };
  const Case cases[] = {
      {"less than its first chunk: that chunk alone", 10, {2, 2, 300, 600}, {{3, 5, 600, 2100}}},
      {"exactly two chunks", 700, {2, 3, 300, 1000}, {{4, 5, 1000, 2100}}},
      {"a byte short of three", 1199, {2, 3, 300, 1000}, {{4, 5, 1000, 2100}}},
      {"everything but the last", 1200, {2, 4, 300, 1500}, {{5, 5, 1500, 2100}}},
      {"the whole range", 1800, whole, std::nullopt},
      {"more than the range", 100000, whole, std::nullopt},
  };
  for (const Case& c : cases) {
    FetchRange head = whole;
    EXPECT_EQ(split_range(index, head, c.most), c.rest) << c.what;
    EXPECT_EQ(head, c.head) << c.what;
  }
  // A range for the alternate host stays one: its rest goes there too.
  FetchRange again{2, 5, 300, 2100, true};
  const auto rest = split_range(index, again, 700);
  ASSERT_TRUE(rest.has_value());
  EXPECT_TRUE(again.alternate);
  EXPECT_TRUE(rest->alternate);
}

}  // namespace
}  // namespace kestrel
