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
                                      std::uint64_t total_size, Sender<std::uint64_t> byte_counts) {
  const PartPlan plan = plan_parts(total_size);
  KLOG_DEBUG("kestrel::download", "{} total_size is: {}, parts is: {}, part_size is: {}", url,
             total_size, plan.parts, plan.part_size);

  auto file = FileStorage::create(path);
  if (!file) {
    return std::unexpected(std::move(file.error()));
  }

  std::vector<Task<Result<void>>> parts;
  parts.reserve(plan.ranges.size());
  for (const PartRange& range : plan.ranges) {
    parts.push_back(spawn(
        [&client, &url, &extra_headers, range, storage = *file, counts = byte_counts]() mutable {
          return download_part(client, url, extra_headers, range.start, range.end, storage,
                               std::move(counts));
        }));
  }
  // Our own sender must not keep the channel open while the parts run.
  { Sender<std::uint64_t> drop = std::move(byte_counts); }

  Result<void> outcome;
  for (auto& part : parts) {
    auto joined = part.join();
    if (!joined && outcome) {
      outcome = std::unexpected(std::move(joined.error()));
    }
  }
  return outcome;
}

}  // namespace kestrel
