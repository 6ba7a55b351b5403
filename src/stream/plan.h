// Which bytes of the stream file to ask for: the chunks nobody on disk can supply, as byte ranges
// of whole chunks. Neighbouring ranges closer than `max_gap` are merged (a few unneeded bytes cost
// less than another request), and no range is longer than `max_range`, so that several
// connections can share the work while it is still taken in stream order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "stream/index.h"

namespace kestrel {

struct FetchRange {
  std::size_t first = 0;  // chunk numbers, inclusive
  std::size_t last = 0;
  std::uint64_t begin = 0;  // packed bytes [begin, end) of the stream file
  std::uint64_t end = 0;
  bool alternate = false;  // ask the alternate host (a chunk that failed its hash once)

  friend bool operator==(const FetchRange&, const FetchRange&) = default;
};

inline constexpr std::uint64_t kMergeGap = std::uint64_t{64} * 1024;
inline constexpr std::uint64_t kMinRange = std::uint64_t{512} * 1024;
inline constexpr std::uint64_t kMaxRange = std::uint64_t{8} * 1024 * 1024;

std::vector<FetchRange> plan_ranges(const StreamIndex& index, const std::vector<bool>& needed,
                                    std::uint64_t max_gap = kMergeGap,
                                    std::uint64_t max_range = kMaxRange);

}  // namespace kestrel
