// When another connection to a host pays. A server or mirror that caps every connection gives a
// file one more cap's worth of speed per part; one cap shared by the host's connections (a slow
// link, a per-client limit) gives nothing, and only costs each part's set-up. The two look alike
// while nothing changes (flat, equal rates per part), so the rule tries one part more once the
// rates are flat and judges it by the total: risen by about one part's rate, the host caps each
// connection and the next part is tried; not risen, the cap is shared and no part is added to that
// host again. Everything here is pure arithmetic over rates measured by the caller, so that the
// decision can be checked case by case.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

namespace kestrel {

enum class ConnectionAction { add, keep, stop };

// What the rule knows about a host's connections.
enum class HostCap { unknown, each_connection, shared };

// One running part's rates in bytes per second over the last two windows of measurement (it ran
// through both). While parts added last are being judged, `added` marks them, and every other part
// carries `before`: its rate over the window that ended when they were added.
struct PartRates {
  double previous = 0;
  double current = 0;
  std::optional<double> before;
  bool added = false;
};

struct RuleTolerance {
  // A part's rate is flat when its two windows differ by at most this share of the larger.
  double flat = 0.25;
  // Parts added paid when the total rose by at least this share of one part's rate each.
  double paid = 0.5;
};

struct ConnectionVerdict {
  ConnectionAction action = ConnectionAction::keep;
  HostCap cap = HostCap::unknown;  // what this judgement learnt; unknown: nothing new

  bool operator==(const ConnectionVerdict&) const = default;
};

// `parts`: every running part of the host's files. `room`: a part can be added (a file of the
// host runs fewer than its most parts, with a remaining range worth splitting). Keeps while any
// rate is not flat or a part carries no bytes (set-up, a stall) or a part lacks `before` while
// others are judged; judges an addition once rates are flat (add again or keep when it paid, stop
// when it did not); otherwise adds when there is room.
ConnectionVerdict decide_connections(std::span<const PartRates> parts, bool room,
                                     const RuleTolerance& tolerance = {});

}  // namespace kestrel
