// How one file is cut into ranged requests. Files up to 50 MiB, and files whose size is unknown
// (0), are one part; larger files get up to four equal parts of about 30 MiB. Ends are inclusive
// and computed with unsigned wrap-around, so an unknown size gives the single part the end
// 2^64-1: the request then simply asks for everything from its offset on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrel {

inline constexpr std::uint64_t kSinglePartLimit = 52'428'800;  // 50 MiB
inline constexpr std::uint64_t kPartSizeTarget = 31'457'280;   // 30 MiB
inline constexpr std::uint64_t kMaxParts = 4;

struct PartRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive; 0 asks for the open range "bytes={offset}-"

  bool operator==(const PartRange&) const = default;
};

struct PartPlan {
  std::uint64_t parts = 0;
  std::uint64_t part_size = 0;
  std::vector<PartRange> ranges;
};

PartPlan plan_parts(std::uint64_t total_size);

// The Range header value for the rest of a part: "bytes={offset}-{end}", or "bytes={offset}-"
// when end is 0 or past any size a server can store (the wrapped end of an unknown size).
std::string range_header_value(std::uint64_t offset, std::uint64_t end);

}  // namespace kestrel
