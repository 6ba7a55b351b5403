#include "core/run_clock.h"

#include <utility>

namespace kestrel {

RunClock::RunClock(Limits limits, Now now) : limits_(limits), now_(std::move(now)) {
  last_ = this->now();
}

RunClock::TimePoint RunClock::now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

void RunClock::on_waiting(WaitingHandler handler) {
  std::lock_guard lock(mutex_);
  waiting_handler_ = std::move(handler);
}

void RunClock::advance_locked(TimePoint now) {
  // Overlapping requests charge a stretch once, not once each. Readings are taken before the lock,
  // so one may arrive late; while a request is open it must not move last_ back, or that time
  // would count twice.
  if (open_ > 0 && now > last_) {
    stalled_ += now - last_;
    window_ += now - last_;
  }
  if (now > last_ || open_ == 0) {
    last_ = now;
  }
}

void RunClock::begin() {
  const auto t = now();
  std::lock_guard lock(mutex_);
  // Advancing before the count rises drops the idle gap; end() advances before lowering it, so the
  // final stretch is charged.
  advance_locked(t);
  ++open_;
}

void RunClock::end() {
  const auto t = now();
  std::lock_guard lock(mutex_);
  advance_locked(t);
  if (open_ > 0) {
    --open_;
  }
}

void RunClock::received(std::uint64_t n) {
  if (n == 0) {
    return;
  }
  const auto t = now();
  WaitingHandler notify;
  {
    std::lock_guard lock(mutex_);
    advance_locked(t);
    // Only the stall restarts here; the speed window runs on.
    stalled_ = std::chrono::nanoseconds(0);
    window_bytes_ += n;
    if (waiting_) {
      waiting_ = false;
      notify = waiting_handler_;
    }
  }
  if (notify) {
    notify(std::nullopt);
  }
}

std::optional<RunClock::Expiry> RunClock::check(const std::string& host) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto t = now();
  WaitingHandler notify;
  std::optional<Expiry> result;
  {
    std::lock_guard lock(mutex_);
    advance_locked(t);
    // Told before the end: whoever watches sees the wait that ended the run.
    if (!expired_ && !waiting_ && limits_.waiting_after.count() > 0 &&
        stalled_ >= limits_.waiting_after) {
      waiting_ = true;
      notify = waiting_handler_;
    }
    if (!expired_ && bounded() && stalled_ >= limits_.stall_budget) {
      expired_ = Expiry{false, duration_cast<milliseconds>(stalled_), host};
    }
    if (!expired_ && limits_.low_speed_limit > 0 && limits_.low_speed_window.count() > 0 &&
        window_ >= limits_.low_speed_window) {
      // Uses the real window length: at 1024 bytes/s, 61 s needs 62464 bytes.
      const double seconds = std::chrono::duration<double>(window_).count();
      if (static_cast<double>(window_bytes_) <
          static_cast<double>(limits_.low_speed_limit) * seconds) {
        // A host silent for most of the window (what came before was another request's) is not
        // "too slow": the user is told nothing came.
        const bool silent = window_bytes_ == 0 || stalled_ * 2 >= window_;
        // With a 60 s window and 35 s of silence, 70 >= 60 reports a stall of 35 s.
        expired_ = Expiry{!silent, duration_cast<milliseconds>(silent ? stalled_ : window_), host};
      } else {
        window_ = std::chrono::nanoseconds(0);
        window_bytes_ = 0;
      }
    }
    result = expired_;
  }
  if (notify) {
    notify(host);
  }
  return result;
}

void RunClock::waiting_on(const std::optional<std::string>& what) {
  WaitingHandler notify;
  {
    std::lock_guard lock(mutex_);
    if (what || waiting_) {
      waiting_ = what.has_value();
      notify = waiting_handler_;
    }
  }
  if (notify) {
    notify(what);
  }
}

std::optional<RunClock::Expiry> RunClock::expired() const {
  std::lock_guard lock(mutex_);
  return expired_;
}

std::chrono::milliseconds RunClock::left() const {
  std::lock_guard lock(mutex_);
  // As of the last advance; time since then is not included.
  const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(stalled_);
  return used >= limits_.stall_budget ? std::chrono::milliseconds(0) : limits_.stall_budget - used;
}

}  // namespace kestrel
