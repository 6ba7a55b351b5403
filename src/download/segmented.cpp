#include "download/segmented.h"

#include <vector>

#include "core/log.h"
#include "core/task.h"
#include "download/part.h"
#include "download/part_plan.h"
#include "download/storage.h"
#include "net/url.h"

namespace kestrel {

namespace {

// What each part shares with the others and where it goes on.
std::vector<PartContext> part_contexts(const PartPlan& plan, ProgressCounter& progress,
                                       ResumeJournal* journal, const ResumePoint* resume,
                                       StreamDigest* digest, HostRecord& host) {
  std::vector<PartContext> contexts(plan.ranges.size());
  for (std::size_t i = 0; i < plan.ranges.size(); ++i) {
    contexts[i].progress = &progress;
    contexts[i].journal = journal;
    contexts[i].digest = digest;
    contexts[i].host = &host;
    contexts[i].index = i;
    if (resume != nullptr) {
      contexts[i].resume_offset = resume->offsets[i];
      contexts[i].if_range = resume->if_range;
    }
  }
  return contexts;
}

// Every part's failure counts: a gap anywhere makes the file unusable. The first one is kept.
Result<void> join_parts(const Result<std::uint64_t>& first,
                        std::vector<Task<Result<std::uint64_t>>>& others) {
  Result<void> outcome;
  if (!first) {
    outcome = std::unexpected(first.error());
  }
  for (auto& part : others) {
    auto joined = part.join();
    if (!joined) {
      if (outcome) {
        outcome = std::unexpected(std::move(joined.error()));
      }
    } else if (!*joined && outcome) {
      outcome = std::unexpected(std::move(joined->error()));
    }
  }
  return outcome;
}

}  // namespace

Result<void> download_file_concurrent(const HttpClient& client, const std::string& url,
                                      const HttpHeaders& extra_headers,
                                      const std::filesystem::path& path, std::uint64_t total_size,
                                      ProgressCounter& progress, const RunContext& run,
                                      const DownloadLimits& limits, ResumeJournal* journal,
                                      const ResumePoint* resume, StreamDigest* digest) {
  const PartPlan plan = plan_parts(total_size);
  KLOG_DEBUG("kestrel::download", "{} total_size is: {}, parts is: {}, part_size is: {}", url,
             total_size, plan.parts, plan.part_size);
  // The address as the other download lines show it, without its query.
  const std::string shown = redact_userinfo(url);
  KLOG_INFO("kestrel::download", "download {} ({} bytes) over {} connection{}",
            shown.substr(0, shown.find('?')), total_size, plan.ranges.size(),
            plan.ranges.size() == 1 ? "" : "s");
  if (resume != nullptr && resume->offsets.size() != plan.ranges.size()) {
    return fail("resume point does not fit the part plan");
  }
  const auto file =
      KESTREL_TRY(resume != nullptr ? FileStorage::open_existing(path) : FileStorage::create(path));
  HostRecord& host = host_record(host_of(url).value_or(""));
  std::vector<PartContext> contexts = part_contexts(plan, progress, journal, resume, digest, host);

  // The first part runs on this thread; only the others need one of their own.
  std::vector<Task<Result<std::uint64_t>>> others;
  others.reserve(plan.ranges.size());
  for (std::size_t i = 1; i < plan.ranges.size(); ++i) {
    others.push_back(spawn([&client, &url, &extra_headers, &run, &limits, range = plan.ranges[i],
                            storage = file, &context = contexts[i]]() {
      return download_part(client, url, extra_headers, range, storage, context, run, limits);
    }));
  }
  const auto first =
      download_part(client, url, extra_headers, plan.ranges[0], file, contexts[0], run, limits);
  const Result<void> outcome = join_parts(first, others);
  // A server that ignores Range gave the first part the whole file; the others' refusals of
  // that same answer then leave no gap.
  const bool whole_from_first = first && total_size > 0 && *first >= total_size;
  if (whole_from_first && !(journal != nullptr && journal->changed())) {
    return {};
  }
  return outcome;
}

}  // namespace kestrel
