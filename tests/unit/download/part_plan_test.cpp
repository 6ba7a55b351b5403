#include "download/part_plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace kestrel {
namespace {

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

struct PlanCase {
  std::uint64_t total;
  std::uint64_t parts;
  std::uint64_t part_size;
  std::vector<PartRange> ranges;
};

TEST(PartPlan, MatchesTheTable) {
  const std::vector<PlanCase> cases = {
      {0, 1, 0, {{0, std::nullopt}}},  // unknown size: no end, the open range
      {1, 1, 1, {{0, 0}}},             // a 1-byte file ends at byte 0, a real end
      {2, 1, 2, {{0, 1}}},
      {1000, 1, 1000, {{0, 999}}},
      {8'388'608, 1, 8'388'608, {{0, 8'388'607}}},
      {8'388'609, 2, 4'194'305, {{0, 4'194'304}, {4'194'305, 8'388'608}}},
      {20 * MiB, 3, 6'990'507, {{0, 6'990'506}, {6'990'507, 13'981'013}, {13'981'014, 20'971'519}}},
      // The edges of the rule: a third part once two would be over 8 MiB each, a fourth once
      // three would, and past four times the target the parts grow instead.
      {16 * MiB, 2, 8 * MiB, {{0, 8 * MiB - 1}, {8 * MiB, 16 * MiB - 1}}},
      {16 * MiB + 1,
       3,
       5'592'406,
       {{0, 5'592'405}, {5'592'406, 11'184'811}, {11'184'812, 16'777'216}}},
      {24 * MiB, 3, 8 * MiB, {{0, 8 * MiB - 1}, {8 * MiB, 16 * MiB - 1}, {16 * MiB, 24 * MiB - 1}}},
      {32 * MiB + 1,
       4,
       8 * MiB + 1,
       {{0, 8 * MiB},
        {8 * MiB + 1, 16 * MiB + 1},
        {16 * MiB + 2, 24 * MiB + 2},
        {24 * MiB + 3, 32 * MiB}}},
      {100 * MiB,
       4,
       26'214'400,
       {{0, 26'214'399},
        {26'214'400, 52'428'799},
        {52'428'800, 78'643'199},
        {78'643'200, 104'857'599}}},
      {200 * MiB,
       4,
       52'428'800,
       {{0, 52'428'799},
        {52'428'800, 104'857'599},
        {104'857'600, 157'286'399},
        {157'286'400, 209'715'199}}},
      // Uneven: the last part is shorter.
      {3 * 8'388'608 + 1,
       4,
       6'291'457,
       {{0, 6'291'456},
        {6'291'457, 12'582'913},
        {12'582'914, 18'874'370},
        {18'874'371, 25'165'824}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    const PartPlan plan = plan_parts(c.total);
    EXPECT_EQ(plan.parts, c.parts);
    EXPECT_EQ(plan.part_size, c.part_size);
    EXPECT_EQ(plan.ranges, c.ranges);
  }
}

TEST(PartPlan, PartsAreContiguousAndCoverTheFile) {
  for (std::uint64_t total : std::vector<std::uint64_t>{
           8'388'609, 25'165'823, 25'165'825, 52'428'801, 94'371'841, 1024 * MiB, 4096 * MiB + 3}) {
    SCOPED_TRACE(total);
    const PartPlan plan = plan_parts(total);
    ASSERT_EQ(plan.ranges.size(), plan.parts);
    ASSERT_LE(plan.parts, 4u);
    EXPECT_EQ(plan.ranges.front().start, 0u);
    EXPECT_EQ(plan.ranges.back().end, std::optional<std::uint64_t>(total - 1));
    for (std::size_t i = 1; i < plan.ranges.size(); ++i) {
      EXPECT_EQ(plan.ranges[i].start, *plan.ranges[i - 1].end + 1);
      EXPECT_LT(plan.ranges[i].start, *plan.ranges[i].end);
    }
  }
}

TEST(PartPlan, RangeHeader) {
  EXPECT_EQ(range_header_value(0, 52'428'799), "bytes=0-52428799");
  EXPECT_EQ(range_header_value(31'458'280, 62'914'559), "bytes=31458280-62914559");
  // The end 0 is the last byte of a 1-byte file, not an open range.
  EXPECT_EQ(range_header_value(0, 0), "bytes=0-0");
  EXPECT_EQ(range_header_value(0, std::nullopt), "bytes=0-");
  EXPECT_EQ(range_header_value(7, std::nullopt), "bytes=7-");
  // An end past what a signed 64-bit offset holds goes out open: nginx answers 416 to 2^64-1.
  EXPECT_EQ(range_header_value(0, kMax), "bytes=0-");
  EXPECT_EQ(range_header_value(1000, kMax), "bytes=1000-");
  EXPECT_EQ(range_header_value(0, 9'223'372'036'854'775'807ULL), "bytes=0-9223372036854775807");
}

}  // namespace
}  // namespace kestrel
