// How one file is cut into ranged requests. Files up to 8 MiB, and files whose size is unknown
// (0), are one part; a larger file gets one part per started 8 MiB, up to four, of equal size
// (so a part holds 4 to 8 MiB until the fourth, and more past 32 MiB). Ends are inclusive; an
// unknown size gives the single part no end, and its requests ask for everything from their
// offset on.
//
// Parts pay only where a server or mirror caps each connection: there a second part saves half
// the file's time on one connection. Under one cap for the whole link the parts share the same
// rate and cost only their set-up, which overlaps the other parts' transfer. So a file is split
// once the saving outweighs a part's set-up (a connection, a TLS handshake and the request: about
// three round trips, 0.3 s at 100 ms) even where the set-up would not overlap: at 10 MiB/s per
// connection, a usual cap, that is from 2 x 10 MiB/s x 0.3 s = 6 MiB on, and 8 MiB keeps a margin.
// Any lower cap moves the point down; a smaller file is done within a second on one connection.
// This is where a transfer starts: while it runs, parts are added past the plan where the host's
// connections show that each is capped (download/host_connections.h).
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

// `max_parts` (at least 1) lowers the four parts a large file starts with.
PartPlan plan_parts(std::uint64_t total_size, std::uint64_t max_parts = kMaxParts);

// The Range header value for the rest of a part: "bytes={offset}-{end}", or "bytes={offset}-"
// without an end or with one past any size a server can store (nginx refuses 2^64-1 with 416).
std::string range_header_value(std::uint64_t offset, std::optional<std::uint64_t> end);

}  // namespace kestrel
