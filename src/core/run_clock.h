// The stall clock of one installation run, shared by every request the run makes (feed, signature,
// size probes, parts, every attempt on every host). It ends the run when no byte has arrived from
// any source for the stall budget, counting connects, handshakes and headers alike and not
// restarting for a new attempt, or when fewer than low_speed_limit bytes/s arrived over the
// speed window. Time counts only while the run is fetching or waiting to retry, so local work
// (checksums, unpacking) between requests is never charged.
//
// The time source is injectable: tests hand a fake one and move it forward themselves, so no test
// races a short timer against what it asserts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace kestrel {

class RunClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Now = std::function<TimePoint()>;
  // Told the host the run has waited on for `waiting_after` without a byte, and nullopt once
  // bytes flow again; once per change.
  using WaitingHandler = std::function<void(const std::optional<std::string>& host)>;

  struct Limits {
    std::chrono::milliseconds stall_budget{std::chrono::seconds(120)};  // 0: unbounded
    std::uint64_t low_speed_limit = 1024;                               // bytes/s; 0: no floor
    std::chrono::milliseconds low_speed_window{std::chrono::seconds(60)};
    std::chrono::milliseconds waiting_after{std::chrono::seconds(10)};  // 0: never tell
  };

  // Why the clock ended the run.
  struct Expiry {
    bool too_slow = false;  // under the speed floor; otherwise no byte for the whole budget
    std::chrono::milliseconds waited{0};
    std::string host;  // the host the run was waiting for when it ended
  };

  explicit RunClock(Limits limits, Now now = {});
  RunClock(const RunClock&) = delete;
  RunClock& operator=(const RunClock&) = delete;

  void on_waiting(WaitingHandler handler);

  // A request (or a wait before the next one) starts and ends; the clock runs while one is open.
  void begin();
  void end();
  // `n` bytes of any response arrived.
  void received(std::uint64_t n);
  // Called often by everything that waits for `host`: advances the clock and tells whether the
  // run is over. Once expired, it stays expired.
  std::optional<Expiry> check(const std::string& host);
  // Tells the watcher at once that the run waits on `what`, something other than a silent host
  // ("the proxy settings"), and with nullopt that this wait is over. The stall keeps counting;
  // a host still silent afterwards is told again by check().
  void waiting_on(const std::optional<std::string>& what);
  std::optional<Expiry> expired() const;

  // Stall budget not used yet (the whole budget when unbounded is not meaningful: check bounded()).
  std::chrono::milliseconds left() const;
  bool bounded() const { return limits_.stall_budget.count() > 0; }
  const Limits& limits() const { return limits_; }
  TimePoint now() const;

 private:
  void advance_locked(TimePoint now);

  Limits limits_;
  Now now_;
  mutable std::mutex mutex_;
  WaitingHandler waiting_handler_;
  int open_ = 0;                         // requests and waits in progress
  TimePoint last_;                       // when the clock was last advanced
  std::chrono::nanoseconds stalled_{0};  // running time since the last byte
  std::chrono::nanoseconds window_{0};   // running time of the current speed window
  std::uint64_t window_bytes_ = 0;
  bool waiting_ = false;
  std::optional<Expiry> expired_;
};

// Charges the clock for as long as it lives: one request or one wait.
class RunClockScope {
 public:
  explicit RunClockScope(RunClock* clock) : clock_(clock) {
    if (clock_ != nullptr)
      clock_->begin();
  }
  ~RunClockScope() {
    if (clock_ != nullptr)
      clock_->end();
  }
  RunClockScope(const RunClockScope&) = delete;
  RunClockScope& operator=(const RunClockScope&) = delete;

 private:
  RunClock* clock_;
};

}  // namespace kestrel
