// What belongs to one run and to nothing else: its stall clock, where its downloads report their
// progress, and the signal that cancels it. Whoever starts a run makes one RunContext and hands it
// by reference to every step that fetches (the feed, the size probes, the parts, every attempt on
// every host); no step makes a clock of its own, so one stall clock per run holds by
// construction. Settings holds the product's constants only.
//
// Thread-safe: the downloads of a run share it from several threads at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "core/channel.h"
#include "core/error.h"
#include "core/run_clock.h"

namespace kestrel {

// (role, bytes received so far in the current attempt) on the run's progress channel.
using ProgressMessage = std::pair<std::string, std::uint64_t>;
using ProgressSender = Sender<ProgressMessage>;

class RunContext {
 public:
  // A run whose clock measures `limits` (`now`: the clock's time source; tests hand a fake one)
  // and which ends as cancelled once `cancel` is requested (default: never).
  explicit RunContext(RunClock::Limits limits, std::stop_token cancel = {}, RunClock::Now now = {});
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  // The run's one stall clock; thread-safe, so a const RunContext still charges it.
  RunClock& clock() const { return clock_; }

  const std::stop_token& cancel() const { return cancel_; }
  bool cancelled() const { return cancel_.stop_requested(); }
  // The failure of a step that stopped because the run was cancelled: kind cancelled, naming
  // `where` (an address without userinfo, or empty).
  static Error cancelled_error(std::string_view where);

  // From now on the run's downloads report to `sender` (nothing: progress goes nowhere, and no
  // download stops for want of a receiver). Each download takes its own copy when it starts, so
  // the channel closes once this copy is replaced and every download has ended.
  void report_progress_to(std::optional<ProgressSender> sender);
  // A copy for one download, or nothing when nobody listens.
  std::optional<ProgressSender> progress() const;

  // Bytes a download found on disk from an earlier attempt (a resumed part, a cached file) and
  // reports as received: counted here before they are sent as progress, so the page can tell
  // them from the bytes that arrive now.
  void add_resumed(std::uint64_t bytes) const { resumed_.fetch_add(bytes); }
  std::uint64_t resumed_bytes() const { return resumed_.load(); }

  // The most connections a download of `role` held at once (its last transfer's), for the
  // statistics of the step after the downloads.
  void note_connections(std::string_view role, std::size_t connections) const;
  // "app 8, ffmpeg 4": every role noted so far, by name; empty when none was.
  std::string connections_summary() const;

 private:
  mutable RunClock clock_;
  std::stop_token cancel_;
  mutable std::mutex progress_mutex_;
  std::optional<ProgressSender> progress_;
  mutable std::atomic<std::uint64_t> resumed_{0};
  mutable std::mutex connections_mutex_;
  mutable std::map<std::string, std::size_t, std::less<>> connections_;
};

}  // namespace kestrel
