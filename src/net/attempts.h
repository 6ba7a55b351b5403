// The one loop for everything that fetches: it runs an attempt, asks the retry policy what a
// failure means, waits the policy's delay (or what a 429/503 asked for, when the run's clock has
// that much left) and keeps the first specific cause. The run's clock is charged for the waits
// and ends the loop the moment it runs out, so no loop can outlast the run's stall budget.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/run_clock.h"
#include "net/retry_policy.h"

namespace kestrel {

struct AttemptPolicy {
  int max_attempts = 3;
  std::vector<std::chrono::milliseconds> delays;  // before the 1st, 2nd... retry (see retry_delay)
  RunClock* clock = nullptr;  // the run's clock; none: waits are not charged and never cut short
  std::string host;           // named when the clock runs out between two attempts
  // Overrides the retry policy for this loop (a checksum mismatch is worth another download).
  std::function<RetryDecision(const Error&)> decide;
};

// Keeps the first specific cause: the first failure, unless it says nothing specific (internal)
// and a later one does. `first` is the caller's running record, not a failure of this function.
void keep_first_cause(std::optional<Error>& first, const Error& failure);

// Waits `delay` on the run's clock, charged to it, in short steps so that the run's end is seen
// at once. Fails with the run's timeout (naming `host`) when the run's clock ran out meanwhile.
Result<void> wait_on_clock(RunClock* clock, const std::string& host,
                           std::chrono::milliseconds delay);

// The error for a run whose clock has run out, or nothing. An optional rather than a Result: it
// asks a question whose answer may be an error to report, and cannot fail itself.
std::optional<Error> run_clock_expired(RunClock* clock);

// What happens after a failed attempt.
struct AttemptStep {
  RetryDecision decision = RetryDecision::give_up;
  std::chrono::milliseconds wait{0};  // before the next attempt, when decision is retry
  std::optional<Error> replaced;      // the failure to report instead (Retry-After too long)
};

// The decision for `failure` after attempt number `attempt` (1 for the first), pure: the loop's
// table test checks every kind through it.
AttemptStep next_step(const AttemptPolicy& policy, int attempt, const Error& failure,
                      std::optional<std::chrono::milliseconds> clock_left);

// Runs `attempt(1)`, `attempt(2)`... until one succeeds, the policy says stop or max_attempts
// ran. A failure that stops the loop (give up, next source, the run's clock out) is returned as
// it is; when every attempt failed with a retryable failure, the first specific cause is.
template <class T>
Result<T> run_attempts(const AttemptPolicy& policy, const std::function<Result<T>(int)>& attempt) {
  std::optional<Error> first;
  for (int n = 1; n <= policy.max_attempts; ++n) {
    if (auto over = run_clock_expired(policy.clock)) {
      return std::unexpected(std::move(*over));
    }
    Result<T> result = attempt(n);
    if (result) {
      return result;
    }
    keep_first_cause(first, result.error());
    if (auto over = run_clock_expired(policy.clock)) {
      // The run is over: say so, naming the host, whatever this attempt reported.
      return std::unexpected(result.error().kind == ErrorKind::timeout ? std::move(result.error())
                                                                       : std::move(*over));
    }
    std::optional<std::chrono::milliseconds> left;
    if (policy.clock != nullptr && policy.clock->bounded()) {
      left = policy.clock->left();
    }
    AttemptStep step = next_step(policy, n, result.error(), left);
    if (step.replaced) {
      return std::unexpected(std::move(*step.replaced));
    }
    if (step.decision != RetryDecision::retry) {
      return std::unexpected(std::move(result.error()));
    }
    if (n < policy.max_attempts) {
      if (auto waited = wait_on_clock(policy.clock, policy.host, step.wait); !waited) {
        return std::unexpected(std::move(waited.error()));
      }
    }
  }
  return std::unexpected(first ? std::move(*first) : Error("no attempt was made"));
}

}  // namespace kestrel
