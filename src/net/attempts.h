// The one loop for everything that fetches: it runs an attempt, asks the retry policy what a
// failure means, waits the policy's delay (or what a 429/503 asked for, when the run's clock has
// that much left) and keeps the first specific cause. It is the only place that decides between
// another attempt, the next source and giving up; callers only say how many attempts and, where
// their failures mean something else than the table says, a rule that reads those failures.
// The run's clock is charged for the waits and ends the loop the moment it runs out, and a
// cancelled run ends it at once, so no loop outlasts the run or retries a cancelled attempt.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/run.h"
#include "net/retry_policy.h"

namespace kestrel {

// A rule for one loop's failures: `failure` is the latest, `earlier` every failure before it,
// oldest first. It reads nothing but the failures the attempts returned.
using RetryRule =
    std::function<RetryDecision(const Error& failure, std::span<const Error> earlier)>;

struct AttemptPolicy {
  int max_attempts = 3;
  std::vector<std::chrono::milliseconds> delays;  // before the 1st, 2nd... retry (see retry_delay)
  const RunContext* run =
      nullptr;       // the run's clock and cancel; none: waits are not charged or cut
  std::string host;  // named when the clock runs out between two attempts
  RetryRule decide;  // unset: the retry policy's table (retry_decision)
  // Each wait drawn at random between half the delay and the whole of it, so that parts and
  // clients that failed together do not all come back in the same instant.
  bool jitter = false;
};

// `delay` drawn uniformly from [delay / 2, delay].
std::chrono::milliseconds jittered(std::chrono::milliseconds delay);

// Keeps the first specific cause: the first failure, unless it says nothing specific (internal)
// and a later one does. `first` is the caller's running record, not a failure of this function.
void keep_first_cause(std::optional<Error>& first, const Error& failure);

// Waits `delay`, charged to the run's clock, in short steps so that the run's end is seen at
// once. Fails with the run's timeout (naming `host`) when the run's clock ran out meanwhile, and
// as cancelled when the run was cancelled.
Result<void> wait_on_run(const RunContext* run, const std::string& host,
                         std::chrono::milliseconds delay);

// The error for a run that is over (cancelled, or its clock out), or nothing. An optional
// rather than a Result: it asks a question whose answer may be an error to report, and cannot
// fail itself.
std::optional<Error> run_over(const RunContext* run);

// What happens after a failed attempt.
struct AttemptStep {
  RetryDecision decision = RetryDecision::give_up;
  std::chrono::milliseconds wait{0};  // before the next attempt, when decision is retry
  std::optional<Error> replaced;      // the failure to report instead (Retry-After too long)
};

// The decision for `failure` after attempt number `attempt` (1 for the first), pure: the loop's
// table test checks every kind through it.
AttemptStep next_step(const AttemptPolicy& policy, int attempt, const Error& failure,
                      std::span<const Error> earlier,
                      std::optional<std::chrono::milliseconds> clock_left);

namespace detail {
// Where the loop stands after attempt `n` failed: a failure to end with, or nothing to go on.
std::optional<Error> after_failure(const AttemptPolicy& policy, int n, Error failure,
                                   std::vector<Error>& failures);
}  // namespace detail

// Runs `attempt(1)`, `attempt(2)`... until one succeeds, the policy says stop or max_attempts
// ran. A failure that stops the loop (give up, next source, the run over) is returned as it is;
// when every attempt failed with a retryable failure, the first specific cause is.
template <class T>
Result<T> run_attempts(const AttemptPolicy& policy, const std::function<Result<T>(int)>& attempt) {
  std::vector<Error> failures;
  for (int n = 1; n <= policy.max_attempts; ++n) {
    if (auto over = run_over(policy.run)) {
      return std::unexpected(std::move(*over));
    }
    Result<T> result = attempt(n);
    if (result) {
      return result;
    }
    if (auto end = detail::after_failure(policy, n, std::move(result.error()), failures)) {
      return std::unexpected(std::move(*end));
    }
  }
  std::optional<Error> first;
  for (const auto& failure : failures) {
    keep_first_cause(first, failure);
  }
  return std::unexpected(first ? std::move(*first) : Error("no attempt was made"));
}

}  // namespace kestrel
