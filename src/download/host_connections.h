// The connections of one run to one host, every file's parts together. Rates are measured over
// windows of the parts' own byte counts on an injectable clock and handed to the connection rule
// (download/connection_rule.h), which says when one more part pays; the part is made by splitting
// the largest remaining range of a running part. Once one part added has paid (each connection is
// capped), every file of the host is given parts up to its most at once, judged together: a
// download that takes seconds on four parts cannot wait for eight rounds of measuring. Measuring
// the host as a whole matters: behind a cap shared by the host's connections, a part added to one
// file takes its speed from the others, which per file would look like a gain.
//
// Work stealing: the most parts the host ever ran at once is its budget. Once the host is known to
// cap each connection, a part that ends (its file done, or its range) leaves its connection to the
// largest remaining range of any file still downloading from that host, up to each file's most
// parts. Where the cap is shared or not yet known, an ended part is not replaced.
//
// Thread-safe. A file's transfer joins with a callback that splits one of its parts and starts the
// second half; the callback is called with this object's lock held and must not call back into it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "download/connection_rule.h"
#include "download/part_plan.h"

namespace kestrel {

class RunContext;

inline constexpr std::size_t kMaxPartsPerFile = 8;

// A running part as the host's connections see it: how far it got, and an end that a split may
// move closer. A part that writes a server's whole-file answer (Range ignored) is never split.
class LivePart {
 public:
  LivePart(std::uint64_t start, std::optional<std::uint64_t> end, std::uint64_t offset)
      : start_(start), end_(end), reached_(offset) {}
  LivePart(const LivePart&) = delete;
  LivePart& operator=(const LivePart&) = delete;

  std::uint64_t start() const { return start_; }
  std::optional<std::uint64_t> end() const;
  // One past the furthest byte accepted so far (never goes down: the rates are made of it).
  std::uint64_t reached() const { return reached_.load(std::memory_order_relaxed); }
  // How many of `n` bytes arriving at `position` are the part's: all of them for a whole-file
  // answer (`whole`), else those before its end.
  std::uint64_t accept(std::uint64_t position, std::uint64_t n, bool whole = false);
  // Gives up the second half of the remaining range, when each half holds at least `min_half`
  // bytes: the part keeps the first. Nothing for a part without an end or with a whole-file answer.
  std::optional<PartRange> split(std::uint64_t min_half);
  std::uint64_t remaining() const;

 private:
  mutable std::mutex mutex_;
  const std::uint64_t start_;
  std::optional<std::uint64_t> end_;
  std::atomic<std::uint64_t> reached_;
  bool whole_ = false;
};

struct ConnectionTuning {
  using Clock = std::chrono::steady_clock;
  // A window lasts at least `window` and until every part moved `window_bytes`, so that a rate is
  // made of enough bytes to compare (a short window on a fast link, a longer one on a slow link),
  // but no longer than `longest_window`.
  std::chrono::milliseconds window{100};
  std::uint64_t window_bytes = std::uint64_t{1} << 20;
  std::chrono::milliseconds longest_window{2000};
  std::size_t max_parts_per_file = kMaxPartsPerFile;
  // A split leaves each half at least this many bytes and this many windows of its part's rate:
  // a part that would end within a few windows is not worth a new connection, nor measurable.
  std::uint64_t min_split = std::uint64_t{1} << 20;
  double windows_per_half = 2;
  RuleTolerance tolerance;
  std::function<Clock::time_point()> now;  // none: the steady clock
};

class HostConnections {
 public:
  using Clock = ConnectionTuning::Clock;
  // Splits `from` (leaving each half at least the bytes given) and starts its second half as a new
  // part of the same file; the new part, or nullptr when the file takes no more parts.
  using Split = std::function<LivePart*(LivePart& from, std::uint64_t min_half)>;

  explicit HostConnections(ConnectionTuning tuning);

  // A file's transfer joins before its first part starts and leaves after its last ended.
  std::size_t join(Split split);
  void leave(std::size_t file);
  void started(std::size_t file, LivePart& part);
  void ended(LivePart& part);
  // Measures, decides and acts when a window is over; refills the budget. Every transfer calls it
  // every fraction of a window; calls between window ends only refill.
  void tick();

  HostCap cap() const;
  std::size_t budget() const;

 private:
  struct Tracked {
    Tracked(std::size_t f, LivePart* p) : file(f), part(p), at_window_start(p->reached()) {}
    std::size_t file;
    LivePart* part;
    std::uint64_t at_window_start;
    std::optional<double> previous;
    std::optional<double> latest;
    std::optional<double> before;
    bool added = false;
    double rate = 0;  // the latest rate known, kept across windows (a new part: its origin's)
  };

  Clock::time_point now() const;
  void restart_window_locked(Clock::time_point now);
  void end_window_locked(Clock::time_point now);
  void judge_locked();
  std::uint64_t min_half_locked(const Tracked& part) const;
  Tracked* candidate_locked();
  bool window_over_locked(Clock::time_point now) const;
  bool add_locked(bool judged, bool more = false);
  void refill_locked();

  ConnectionTuning tuning_;
  mutable std::mutex mutex_;
  std::vector<Split> files_;  // by file id; empty once the file left
  std::vector<Tracked> parts_;
  Clock::time_point window_at_{};
  double window_seconds_ = 0;  // how long the last window lasted
  bool restart_ = true;
  HostCap cap_ = HostCap::unknown;
  bool stopped_ = false;
  std::size_t budget_ = 0;
};

// The connections of `run` to `host`, shared by every transfer of that run to that host that holds
// the pointer; made with `tuning` by the first. Once no transfer holds it, what it learnt is
// forgotten.
std::shared_ptr<HostConnections> host_connections(const RunContext& run, const std::string& host,
                                                  const ConnectionTuning& tuning);

}  // namespace kestrel
