#include "download/connection_rule.h"

#include <algorithm>
#include <cmath>

namespace kestrel {

namespace {

bool flat(const PartRates& part, double tolerance) {
  const double larger = std::max(part.previous, part.current);
  return std::abs(part.current - part.previous) <= tolerance * larger;
}

}  // namespace

ConnectionVerdict decide_connections(std::span<const PartRates> parts, bool room,
                                     const RuleTolerance& tolerance) {
  const ConnectionVerdict keep{ConnectionAction::keep, HostCap::unknown};
  if (parts.empty()) {
    return keep;
  }
  std::size_t added = 0;
  double before = 0;
  double now = 0;
  for (const auto& part : parts) {
    if (part.previous <= 0 || part.current <= 0 || !flat(part, tolerance.flat)) {
      return keep;
    }
    now += part.current;
    if (part.added) {
      ++added;
    } else if (part.before) {
      before += *part.before;
    }
  }
  if (added == 0) {
    return room ? ConnectionVerdict{ConnectionAction::add, HostCap::unknown} : keep;
  }
  const std::size_t old_parts = parts.size() - added;
  const bool all_known = std::all_of(parts.begin(), parts.end(), [](const PartRates& part) {
    return part.added || part.before.has_value();
  });
  if (old_parts == 0 || !all_known || before <= 0) {
    return keep;  // nothing to compare with
  }
  const double one_part = before / static_cast<double>(old_parts);
  const double gain = now - before;
  if (gain < tolerance.paid * one_part * static_cast<double>(added)) {
    return {ConnectionAction::stop, HostCap::shared};
  }
  return {room ? ConnectionAction::add : ConnectionAction::keep, HostCap::each_connection};
}

}  // namespace kestrel
