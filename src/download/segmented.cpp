#include "download/segmented.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "core/log.h"
#include "core/task.h"
#include "download/host_connections.h"
#include "download/part.h"
#include "download/part_plan.h"
#include "download/storage.h"
#include "net/url.h"

namespace kestrel {

namespace {

constexpr const char* kTarget = "kestrel::download";

// What every part of one transfer shares.
struct Shared {
  const HttpClient& client;
  const std::string& url;
  const HttpHeaders& extra_headers;
  const RunContext& run;
  const DownloadLimits& limits;
  std::shared_ptr<FileStorage> file;
  ProgressCounter& progress;
  ResumeJournal* journal;
  StreamDigest* digest;
  HostRecord& host;
  const std::string* if_range;  // resumed: the validator every part sends
};

// One part of the transfer: its range as it began, what it reached, and its thread. A part that an
// earlier run finished has no thread.
struct Part {
  PartRange range;
  std::unique_ptr<LivePart> live;
  PartContext context;
  Task<Result<std::uint64_t>> task;
};

// The parts of one file, started from the plan or the resume point and by splits, watched on the
// caller's thread until the last one ended.
class Transfer {
 public:
  Transfer(const Shared& shared, std::shared_ptr<HostConnections> connections)
      : shared_(shared), connections_(std::move(connections)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // `parts`: ranges with the offsets they go on from, in order.
  Result<void> run(const std::vector<ResumePart>& parts, std::uint64_t total_size,
                   TransferReport& report);

 private:
  Part& add_locked(PartRange range, std::uint64_t offset);
  void spawn_locked(Part& part);
  LivePart* split(LivePart& from, std::uint64_t min_half);
  void supervise();
  Result<void> join(std::uint64_t total_size);

  const Shared& shared_;
  std::shared_ptr<HostConnections> connections_;
  std::size_t file_id_ = 0;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<std::unique_ptr<Part>> parts_;  // by index, as the journal and the digest know them
  std::size_t running_ = 0;
  std::size_t most_ = 0;
  std::size_t spawned_ = 0;
  bool failed_ = false;
};

Part& Transfer::add_locked(PartRange range, std::uint64_t offset) {
  auto part = std::make_unique<Part>();
  part->range = range;
  part->live = std::make_unique<LivePart>(range.start, range.end, offset);
  PartContext& context = part->context;
  context.progress = &shared_.progress;
  context.journal = shared_.journal;
  context.digest = shared_.digest;
  context.host = &shared_.host;
  context.live = part->live.get();
  context.index = parts_.size();
  if (shared_.if_range != nullptr) {
    context.resume_offset = offset;
    context.if_range = *shared_.if_range;
  }
  parts_.push_back(std::move(part));
  return *parts_.back();
}

void Transfer::spawn_locked(Part& part) {
  ++running_;
  ++spawned_;
  most_ = std::max(most_, running_);
  part.task = spawn([this, &part]() {
    auto reached = download_part(shared_.client, shared_.url, shared_.extra_headers, part.range,
                                 shared_.file, part.context, shared_.run, shared_.limits);
    connections_->ended(*part.live);
    {
      std::lock_guard lock(mutex_);
      failed_ = failed_ || !reached;
      --running_;
    }
    ended_.notify_all();
    return reached;
  });
}

// Called by the host's connections with their lock held.
LivePart* Transfer::split(LivePart& from, std::uint64_t min_half) {
  std::lock_guard lock(mutex_);
  const std::size_t most = std::max<std::size_t>(shared_.limits.connections.max_parts_per_file, 1);
  if (failed_ || running_ >= most || parts_.size() >= ResumeJournal::kMaxParts ||
      (shared_.journal != nullptr && shared_.journal->full())) {
    return nullptr;
  }
  const auto from_part = std::find_if(parts_.begin(), parts_.end(),
                                      [&from](const auto& p) { return p->live.get() == &from; });
  if (from_part == parts_.end()) {
    return nullptr;
  }
  const auto second = from.split(min_half);
  if (!second) {
    return nullptr;
  }
  const std::size_t from_index = (*from_part)->context.index;
  if (shared_.journal != nullptr) {
    // Cannot fail: the record has room, and the split lies past what the part reached.
    (void)shared_.journal->split(from_index, second->start);
  }
  Part& part = add_locked(*second, second->start);
  if (shared_.digest != nullptr) {
    shared_.digest->add_part(part.context.index, second->start);
  }
  KLOG_DEBUG(kTarget, "{} part {} split at {}: {} parts now", redact_userinfo(shared_.url),
             from.start(), second->start, running_ + 1);
  spawn_locked(part);
  return part.live.get();
}

Result<void> Transfer::run(const std::vector<ResumePart>& parts, std::uint64_t total_size,
                           TransferReport& report) {
  file_id_ = connections_->join(
      [this](LivePart& from, std::uint64_t min_half) { return split(from, min_half); });
  std::vector<Part*> unfinished;
  {
    std::lock_guard lock(mutex_);
    for (const auto& p : parts) {
      Part& part = add_locked({p.start, p.end}, p.offset);
      if (!p.end || p.offset <= *p.end) {
        unfinished.push_back(&part);
      }
    }
  }
  for (Part* part : unfinished) {
    // Known to the host before it runs, so that its end is never reported first; told without
    // this transfer's lock, which the host's splits take while holding their own.
    connections_->started(file_id_, *part->live);
    std::lock_guard lock(mutex_);
    spawn_locked(*part);
  }
  supervise();
  connections_->leave(file_id_);
  report.most_parts = most_;
  report.parts = spawned_;
  return join(total_size);
}

void Transfer::supervise() {
  const auto tick = std::max(shared_.limits.connections.window / 4, std::chrono::milliseconds(10));
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (ended_.wait_for(lock, tick, [this] { return running_ == 0; })) {
        return;
      }
    }
    connections_->tick();
  }
}

// Every part's failure counts: a gap anywhere makes the file unusable. The first one by index is
// kept.
Result<void> Transfer::join(std::uint64_t total_size) {
  Result<void> outcome;
  bool whole_from_first = false;
  for (auto& part : parts_) {
    if (!part->task.valid()) {
      continue;
    }
    auto joined = part->task.join();
    if (!joined) {
      if (outcome) {
        outcome = std::unexpected(std::move(joined.error()));
      }
      continue;
    }
    if (!*joined && outcome) {
      outcome = std::unexpected(std::move(joined->error()));
    }
    // A server that ignores Range gave the part at 0 the whole file; the others' refusals of that
    // same answer then leave no gap.
    if (*joined && part->range.start == 0 && total_size > 0 && **joined >= total_size) {
      whole_from_first = true;
    }
  }
  if (whole_from_first && !(shared_.journal != nullptr && shared_.journal->changed())) {
    return {};
  }
  return outcome;
}

std::vector<ResumePart> planned_parts(std::uint64_t total_size, std::size_t max_parts) {
  std::vector<ResumePart> parts;
  for (const auto& range : plan_parts(total_size, max_parts).ranges) {
    parts.push_back({range.start, range.end, range.start});
  }
  return parts;
}

}  // namespace

Result<void> download_file_concurrent(const HttpClient& client, const std::string& url,
                                      const HttpHeaders& extra_headers,
                                      const std::filesystem::path& path, std::uint64_t total_size,
                                      ProgressCounter& progress, const RunContext& run,
                                      const DownloadLimits& limits, ResumeJournal* journal,
                                      const ResumePoint* resume, StreamDigest* digest,
                                      TransferReport* report) {
  const PartPlan plan = plan_parts(total_size);
  KLOG_DEBUG(kTarget, "{} total_size is: {}, parts is: {}, part_size is: {}", url, total_size,
             plan.parts, plan.part_size);
  if (resume != nullptr && resume->parts.empty()) {
    return fail("resume point has no parts");
  }
  const auto file =
      KESTREL_TRY(resume != nullptr ? FileStorage::open_existing(path) : FileStorage::create(path));
  const std::string host = host_of(url).value_or("");
  const Shared shared{client,
                      url,
                      extra_headers,
                      run,
                      limits,
                      file,
                      progress,
                      journal,
                      digest,
                      host_record(host),
                      resume != nullptr ? &resume->if_range : nullptr};
  Transfer transfer(shared, host_connections(run, host, limits.connections));
  TransferReport used;
  auto outcome = transfer.run(
      resume != nullptr ? resume->parts
                        : planned_parts(total_size, limits.connections.max_parts_per_file),
      total_size, used);
  // The address as the other download lines show it, without its query.
  const std::string shown = redact_userinfo(url);
  KLOG_INFO(kTarget, "download {} ({} bytes) over {} connection{}",
            shown.substr(0, shown.find('?')), total_size, used.most_parts,
            used.most_parts == 1 ? "" : "s");
  if (report != nullptr) {
    *report = used;
  }
  return outcome;
}

}  // namespace kestrel
