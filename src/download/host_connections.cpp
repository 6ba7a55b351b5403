/*
 * Turns the byte counts of running parts into rates and decides from them when a part is split
 * over one more connection. Transfers register their parts, and each tick first refills, then
 * either resets the baseline or closes a window that is over. Two windows closed without a restart
 * between them give every part two rates to compare, and only then is the connection rule asked.
 * Methods ending in _locked expect mutex_ to be held; a LivePart's own mutex is taken inside it,
 * never the other way round.
 */
#include "download/host_connections.h"

#include <algorithm>
#include <map>
#include <utility>

#include "core/log.h"

namespace kestrel {

namespace {

constexpr const char* kTarget = "kestrel::download";

}  // namespace

std::optional<std::uint64_t> LivePart::end() const {
  std::lock_guard lock(mutex_);
  return end_;
}

// The end is read and the reached mark raised under one lock, so a split cannot give away bytes
// just accepted. With end 99, 20 bytes arriving at 90 yield 10; at 100 or beyond they yield 0.
std::uint64_t LivePart::accept(std::uint64_t position, std::uint64_t n, bool whole) {
  std::lock_guard lock(mutex_);
  std::uint64_t fit = n;
  if (whole) {
    whole_ = true;
  } else if (end_) {
    const std::uint64_t limit = *end_ + 1 > position ? *end_ + 1 - position : 0;
    fit = std::min(n, limit);
  }
  if (position + fit > reached_.load(std::memory_order_relaxed)) {
    reached_.store(position + fit, std::memory_order_relaxed);
  }
  return fit;
}

// With 100 reached and end 299, 200 bytes remain: the part keeps 100-199 and 200-299 is returned.
// An odd byte goes to the second half.
std::optional<PartRange> LivePart::split(std::uint64_t min_half) {
  std::lock_guard lock(mutex_);
  const std::uint64_t at = reached_.load(std::memory_order_relaxed);
  if (!end_ || whole_ || *end_ + 1 <= at) {
    return std::nullopt;
  }
  const std::uint64_t remaining = *end_ + 1 - at;
  // A min_half of 0 counts as 1, so neither half can be empty and the new end never falls below
  // the reached mark.
  if (remaining / 2 < std::max<std::uint64_t>(min_half, 1)) {
    return std::nullopt;
  }
  const PartRange second{at + remaining / 2, end_};
  end_ = second.start - 1;
  return second;
}

std::uint64_t LivePart::remaining() const {
  std::lock_guard lock(mutex_);
  const std::uint64_t at = reached_.load(std::memory_order_relaxed);
  if (!end_ || whole_ || *end_ + 1 <= at) {
    return 0;
  }
  return *end_ + 1 - at;
}

HostConnections::HostConnections(ConnectionTuning tuning) : tuning_(std::move(tuning)) {}

HostConnections::Clock::time_point HostConnections::now() const {
  return tuning_.now ? tuning_.now() : Clock::now();
}

std::size_t HostConnections::join(Split split) {
  std::lock_guard lock(mutex_);
  files_.push_back(std::move(split));
  return files_.size() - 1;
}

void HostConnections::leave(std::size_t file) {
  std::lock_guard lock(mutex_);
  if (file < files_.size()) {
    // The slot is emptied rather than erased, because file ids are indexes into files_ and the
    // other files' ids must stay valid.
    files_[file] = nullptr;
  }
}

// Keeps a bare pointer, so the part must stay alive until ended() has removed it. A split callback
// must not call this, as mutex_ is already held there; add_locked tracks the part it returns.
void HostConnections::started(std::size_t file, LivePart& part) {
  std::lock_guard lock(mutex_);
  parts_.emplace_back(file, &part);
  budget_ = std::max(budget_, parts_.size());
  restart_ = true;
}

void HostConnections::ended(LivePart& part) {
  std::lock_guard lock(mutex_);
  std::erase_if(parts_, [&part](const Tracked& t) { return t.part == &part; });
  // The others' rates change with it (behind a shared cap they rise), so nothing measured so far
  // compares with what comes, and an addition being judged cannot be judged any more.
  restart_ = true;
}

HostCap HostConnections::cap() const {
  std::lock_guard lock(mutex_);
  return cap_;
}

std::size_t HostConnections::budget() const {
  std::lock_guard lock(mutex_);
  return budget_;
}

// Dropping both rates means two full windows must pass before the next judgement. The field `rate`
// survives, since split sizes still need it.
void HostConnections::restart_window_locked(Clock::time_point now) {
  window_at_ = now;
  restart_ = false;
  for (auto& t : parts_) {
    t.at_window_start = t.part->reached();
    t.previous.reset();
    t.latest.reset();
    t.before.reset();
    t.added = false;
  }
}

void HostConnections::tick() {
  std::lock_guard lock(mutex_);
  const auto at = now();
  // Refilling comes before the restart check: a part added here restarts the window itself and
  // clears restart_, so the tick then finds a window that has only begun.
  refill_locked();
  if (restart_) {
    restart_window_locked(at);
    return;
  }
  if (window_over_locked(at)) {
    end_window_locked(at);
  }
}

bool HostConnections::window_over_locked(Clock::time_point now) const {
  const auto elapsed = now - window_at_;
  if (elapsed < tuning_.window) {
    return false;
  }
  if (elapsed >= tuning_.longest_window) {
    return true;
  }
  // One slow part holds the window open for all, until longest_window ends it.
  return std::all_of(parts_.begin(), parts_.end(), [this](const Tracked& t) {
    const std::uint64_t reached = t.part->reached();
    return reached - std::min(reached, t.at_window_start) >= tuning_.window_bytes;
  });
}

void HostConnections::end_window_locked(Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - window_at_).count();
  bool all_previous = !parts_.empty();
  for (auto& t : parts_) {
    const std::uint64_t reached = t.part->reached();
    t.previous = t.latest;
    t.latest = static_cast<double>(reached - std::min(reached, t.at_window_start)) / seconds;
    t.rate = *t.latest;
    t.at_window_start = reached;
    all_previous = all_previous && t.previous.has_value();
  }
  window_at_ = now;
  window_seconds_ = seconds;
  // Once the cap is shared or the rule said stop, windows are still measured but no longer judged.
  if (all_previous && !stopped_ && cap_ != HostCap::shared) {
    judge_locked();
  }
}

void HostConnections::judge_locked() {
  std::vector<PartRates> rates;
  rates.reserve(parts_.size());
  for (const auto& t : parts_) {
    rates.push_back({*t.previous, *t.latest, t.before, t.added});
  }
  const bool room = candidate_locked() != nullptr;
  const ConnectionVerdict verdict = decide_connections(rates, room, tuning_.tolerance);
  const bool judged = verdict.cap != HostCap::unknown;
  if (judged) {
    cap_ = verdict.cap;
    // This addition is settled, so its comparison rates must not leak into the next judgement.
    for (auto& t : parts_) {
      t.before.reset();
      t.added = false;
    }
  }
  if (verdict.action == ConnectionAction::stop) {
    stopped_ = true;
    double total = 0;
    for (const auto& r : rates) {
      total += r.current;
    }
    KLOG_INFO(kTarget,
              "another connection did not raise the speed ({} parts, {:.0f} bytes/s together): "
              "no more connections to this host",
              rates.size(), total);
  } else if (verdict.action == ConnectionAction::add && verdict.cap == HostCap::each_connection) {
    // Each connection is capped: every file takes its most parts at once, judged together.
    add_locked(true);
    // The first call restarted the window and saved the comparison rates; these keep both. The
    // loop ends when no part is worth splitting or a file declines.
    while (add_locked(true, true)) {
    }
  } else if (verdict.action == ConnectionAction::add) {
    add_locked(true);
  }
}

// At 20 MiB/s, a 0.1 s window and 2 windows per half, each half needs 4 MiB. Before a first window
// has ended the time term is 0 and min_split decides.
std::uint64_t HostConnections::min_half_locked(const Tracked& part) const {
  const double rate = part.rate;
  const auto by_time =
      static_cast<std::uint64_t>(rate * window_seconds_ * tuning_.windows_per_half);
  return std::max(tuning_.min_split, by_time);
}

// Picks the splittable part with the most bytes left, the earliest on a tie. Files that left or
// already run their most parts are passed over.
HostConnections::Tracked* HostConnections::candidate_locked() {
  std::map<std::size_t, std::size_t> per_file;
  for (const auto& t : parts_) {
    ++per_file[t.file];
  }
  Tracked* best = nullptr;
  std::uint64_t best_remaining = 0;
  for (auto& t : parts_) {
    if (t.file >= files_.size() || !files_[t.file] ||
        per_file[t.file] >= tuning_.max_parts_per_file) {
      continue;
    }
    const std::uint64_t remaining = t.part->remaining();
    if (remaining / 2 >= min_half_locked(t) && remaining > best_remaining) {
      best = &t;
      best_remaining = remaining;
    }
  }
  return best;
}

// `judged`: the new part is judged by the rule (each part but it keeps its rate of the window
// just ended as the one to compare with); otherwise it only takes back a connection. `more`: one
// more of a batch whose first part was just added (the comparison rates are kept).
bool HostConnections::add_locked(bool judged, bool more) {
  Tracked* from = candidate_locked();
  if (from == nullptr) {
    return false;
  }
  // Copied now because emplace_back below may move parts_ and leave `from` dangling.
  const std::size_t file = from->file;
  const double rate = from->rate;
  LivePart* part = files_[file](*from->part, min_half_locked(*from));
  if (part == nullptr) {
    return false;
  }
  // The new part runs from the next window on; the window just ended is the one before it, kept
  // for comparison only.
  if (!more) {
    // The rates are saved first because the restart clears `latest`; the indexes still match, as
    // the new part is appended only afterwards.
    std::vector<std::optional<double>> before;
    before.reserve(parts_.size());
    for (const auto& t : parts_) {
      before.push_back(t.latest);
    }
    restart_window_locked(now());
    if (judged) {
      for (std::size_t i = 0; i < parts_.size(); ++i) {
        parts_[i].before = before[i];
      }
    }
  }
  parts_.emplace_back(file, part);
  // The new part has no measurement yet; its origin's rate keeps min_half_locked meaningful for
  // it.
  parts_.back().rate = rate;
  if (judged) {
    parts_.back().added = true;
  }
  budget_ = std::max(budget_, parts_.size());
  return true;
}

// With a budget of 12 from files running 8 and 4 parts, the end of the first file lets the second
// grow to 8, its default most. A stop verdict does not prevent this, since refilling only restores
// a count already reached.
void HostConnections::refill_locked() {
  if (cap_ != HostCap::each_connection) {
    return;
  }
  while (parts_.size() < budget_ && add_locked(false)) {
  }
}

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::pair<const RunContext*, std::string>, std::weak_ptr<HostConnections>> hosts;
};

}  // namespace

std::shared_ptr<HostConnections> host_connections(const RunContext& run, const std::string& host,
                                                  const ConnectionTuning& tuning) {
  static Registry registry;
  std::lock_guard lock(registry.mutex);
  // Entries hold weak pointers, so the registry keeps no host alive; expired ones are swept here,
  // on the next lookup of any host.
  std::erase_if(registry.hosts, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = registry.hosts[{&run, host}];
  // Empty for a new entry, and also when the last holder let go just after the sweep; both cases
  // make a fresh object. If one is still alive, `tuning` is ignored.
  auto shared = slot.lock();
  if (!shared) {
    shared = std::make_shared<HostConnections>(tuning);
    slot = shared;
  }
  return shared;
}

}  // namespace kestrel
