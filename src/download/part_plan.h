// How one file is cut into ranged requests. Files up to 8 MiB, and files whose size is unknown
// (0), are one part; larger files get up to four equal parts of about 8 MiB or more. Ends are
// inclusive; an unknown size gives the single part no end, and its requests ask for everything
// from their offset on.
//
// Servers and mirrors that cap each connection make a mid-size support archive on one connection
// the slowest file of a run (40 MB at 10 MiB/s outlasts a 110 MB application in four parts), so
// the threshold sits where one more connection costs less than it saves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrel {

inline constexpr std::uint64_t kSinglePartLimit = 8'388'608;  // 8 MiB
inline constexpr std::uint64_t kPartSizeTarget = 8'388'608;   // 8 MiB
inline constexpr std::uint64_t kMaxParts = 4;

struct PartRange {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> end;  // inclusive; none: the open range "bytes={offset}-"

  bool operator==(const PartRange&) const = default;
};

struct PartPlan {
  std::uint64_t parts = 0;
  std::uint64_t part_size = 0;
  std::vector<PartRange> ranges;
};

PartPlan plan_parts(std::uint64_t total_size);

// The Range header value for the rest of a part: "bytes={offset}-{end}", or "bytes={offset}-"
// without an end or with one past any size a server can store (nginx refuses 2^64-1 with 416).
std::string range_header_value(std::uint64_t offset, std::optional<std::uint64_t> end);

}  // namespace kestrel
