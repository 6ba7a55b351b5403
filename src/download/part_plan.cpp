#include "download/part_plan.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace kestrel {

PartPlan plan_parts(std::uint64_t total_size, std::uint64_t max_parts) {
  PartPlan plan;
  if (total_size <= kSinglePartLimit) {
    plan.parts = 1;
    plan.part_size = total_size;
  } else {
    plan.parts = std::min({(total_size + kPartSizeTarget - 1) / kPartSizeTarget, kMaxParts,
                           std::max<std::uint64_t>(max_parts, 1)});
    plan.part_size = (total_size + plan.parts - 1) / plan.parts;
  }
  plan.ranges.reserve(plan.parts);
  for (std::uint64_t i = 0; i < plan.parts; ++i) {
    const std::uint64_t start = plan.part_size * i;
    std::optional<std::uint64_t> end;
    if (total_size > 0) {
      end = i + 1 == plan.parts ? total_size - 1 : plan.part_size * (i + 1) - 1;
    }
    plan.ranges.push_back({start, end});
  }
  return plan;
}

std::string range_header_value(std::uint64_t offset, std::optional<std::uint64_t> end) {
  // Servers that store offsets as signed 64-bit numbers (nginx among them) answer a larger end
  // with 416; the open range asks for the same bytes.
  if (!end || *end > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fmt::format("bytes={}-", offset);
  }
  return fmt::format("bytes={}-{}", offset, *end);
}

}  // namespace kestrel
