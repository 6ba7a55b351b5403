#include "download/segmented.h"

#include <vector>

#include "core/log.h"
#include "core/task.h"
#include "download/part.h"
#include "download/part_plan.h"
#include "download/storage.h"

namespace kestrel {

Result<void> download_file_concurrent(const HttpClient& client, std::string url,
                                      HttpHeaders extra_headers, std::filesystem::path path,
                                      std::uint64_t total_size, Sender<std::uint64_t> byte_counts,
                                      const DownloadLimits& limits, StallClock* stall) {
  const PartPlan plan = plan_parts(total_size);
  KLOG_DEBUG("kestrel::download", "{} total_size is: {}, parts is: {}, part_size is: {}", url,
             total_size, plan.parts, plan.part_size);

  auto file = FileStorage::create(path);
  if (!file) {
    return std::unexpected(std::move(file.error()));
  }

  // The first part runs on this thread; only the others need one of their own.
  std::vector<Task<Result<std::uint64_t>>> parts;
  parts.reserve(plan.ranges.size());
  for (std::size_t i = 1; i < plan.ranges.size(); ++i) {
    const PartRange range = plan.ranges[i];
    parts.push_back(spawn([&client, &url, &extra_headers, &limits, stall, range, storage = *file,
                           counts = byte_counts]() mutable {
      return download_part(client, url, extra_headers, range.start, range.end, storage,
                           std::move(counts), limits, stall);
    }));
  }
  auto first = download_part(client, url, extra_headers, plan.ranges[0].start, plan.ranges[0].end,
                             *file, std::move(byte_counts), limits, stall);
  // A server that ignores Range gave the first part the whole file; the others' refusals of
  // that same answer then leave no gap.
  const bool whole_from_first = first && total_size > 0 && *first >= total_size;
  Result<void> outcome;
  if (!first) {
    outcome = std::unexpected(std::move(first.error()));
  }
  // Every part's failure counts: a gap anywhere makes the file unusable. The first one is kept.
  for (auto& part : parts) {
    auto joined = part.join();
    if (!joined) {
      if (outcome) {
        outcome = std::unexpected(std::move(joined.error()));
      }
    } else if (!*joined && outcome) {
      outcome = std::unexpected(std::move(joined->error()));
    }
  }
  if (whole_from_first) {
    return {};
  }
  return outcome;
}

}  // namespace kestrel
