// A time source for RunClock that moves only when the test moves it, so a test asserts on what a
// run's clock decides without racing a short timer against the code under test.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "core/run_clock.h"

namespace kestrel::test {

class FakeTime {
 public:
  RunClock::Now now() const {
    return [ns = ns_] { return RunClock::TimePoint(std::chrono::nanoseconds(ns->load())); };
  }
  void advance(std::chrono::nanoseconds by) { ns_->fetch_add(by.count()); }

 private:
  // Shared, so a clock that outlives the test's FakeTime still reads a valid time.
  std::shared_ptr<std::atomic<std::int64_t>> ns_ =
      std::make_shared<std::atomic<std::int64_t>>(std::int64_t{1'000'000'000});
};

}  // namespace kestrel::test
