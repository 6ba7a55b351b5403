/*
 * Decides what follows a failed fetch attempt: another try after a wait, or an error that ends the
 * loop. The loop template in the header calls after_failure, which checks the run first, then asks
 * next_step for a decision, records a retryable failure and sleeps through wait_on_run. An empty
 * result means the loop goes on. The caller's failures vector carries state from one attempt to
 * the next and feeds keep_first_cause once the attempts are used up.
 */
#include "net/attempts.h"

#include <algorithm>
#include <random>
#include <thread>

#include "net/http_client.h"

namespace kestrel {

void keep_first_cause(std::optional<Error>& first, const Error& failure) {
  // For failures internal, http, timeout in that order, http replaces internal and then stays.
  if (!first || (first->kind == ErrorKind::internal && failure.kind != ErrorKind::internal)) {
    first = failure;
  }
}

std::optional<Error> run_over(const RunContext* run) {
  if (run == nullptr) {
    return std::nullopt;
  }
  // Cancellation is tested before the clock, so a run that is both cancelled and out of time
  // reports the cancellation.
  if (run->cancelled()) {
    return RunContext::cancelled_error("");
  }
  auto over = run->clock().expired();
  if (!over) {
    return std::nullopt;
  }
  return run_clock_error(*over, run->clock().limits(), "");
}

Result<void> wait_on_run(const RunContext* run, const std::string& host,
                         std::chrono::milliseconds delay) {
  using Clock = std::chrono::steady_clock;
  if (run == nullptr) {
    std::this_thread::sleep_for(delay);
    return {};
  }
  RunClock& clock = run->clock();
  RunClockScope charged(&clock);
  // Real time decides when the wait is over; the run's clock (maybe a test's) decides whether
  // the run is.
  const auto until = Clock::now() + delay;
  // The run is checked before the deadline, so even a zero delay fails when the run is already
  // over.
  for (;;) {
    if (run->cancelled()) {
      return fail(RunContext::cancelled_error(""));
    }
    if (auto over = clock.check(host)) {
      return fail(run_clock_error(*over, clock.limits(), ""));
    }
    const auto now = Clock::now();
    if (now >= until) {
      return {};
    }
    std::this_thread::sleep_for(
        std::min<Clock::duration>(until - now, std::chrono::milliseconds(50)));
  }
}

std::chrono::milliseconds jittered(std::chrono::milliseconds delay) {
  // A delay of 1 ms or less has no range worth drawing from; 500 ms gives 250 to 500, both ends
  // included.
  if (delay.count() <= 1) {
    return delay;
  }
  // One generator per thread, so concurrent downloads draw without a lock.
  thread_local std::minstd_rand draw{std::random_device{}()};
  std::uniform_int_distribution<std::chrono::milliseconds::rep> half(delay.count() / 2,
                                                                     delay.count());
  return std::chrono::milliseconds(half(draw));
}

AttemptStep next_step(const AttemptPolicy& policy, int attempt, const Error& failure,
                      std::span<const Error> earlier,
                      std::optional<std::chrono::milliseconds> clock_left) {
  AttemptStep step;
  step.decision = policy.decide ? policy.decide(failure, earlier) : retry_decision(failure);
  // Nothing can cure a cancelled run, whatever a loop's own rule says.
  if (failure.kind == ErrorKind::cancelled) {
    step.decision = RetryDecision::give_up;
  }
  if (step.decision != RetryDecision::retry) {
    return step;
  }
  step.wait = retry_delay(policy.delays, static_cast<std::size_t>(attempt));
  const int status = failure.status.value_or(0);
  if (failure.kind == ErrorKind::http && (status == 429 || status == 503) && failure.retry_after) {
    const auto asked = std::chrono::duration_cast<std::chrono::milliseconds>(*failure.retry_after);
    // With 60 seconds left, a request for 120 gives up and one for exactly 60 is still waited out.
    // Without clock_left any length is accepted.
    if (clock_left && asked > *clock_left) {
      // Waiting would only end in a timeout; the server's own answer is the better reason.
      Error e = failure;
      e.detail = "the server asked to wait " + std::to_string(failure.retry_after->count()) +
                 " seconds, longer than the installer waits" +
                 (failure.detail.empty() ? std::string() : ": " + failure.detail);
      step.decision = RetryDecision::give_up;
      step.replaced = std::move(e);
      return step;
    }
    step.wait = asked;
  }
  return step;
}

namespace detail {

std::optional<Error> after_failure(const AttemptPolicy& policy, int n, Error failure,
                                   std::vector<Error>& failures) {
  if (auto over = run_over(policy.run)) {
    // The run is over: say so, naming the host, whatever this attempt reported (its own
    // timeout or cancellation says it already).
    const bool says_so = failure.kind == ErrorKind::timeout || failure.kind == ErrorKind::cancelled;
    return says_so ? std::move(failure) : std::move(*over);
  }
  std::optional<std::chrono::milliseconds> left;
  if (policy.run != nullptr && policy.run->clock().bounded()) {
    left = policy.run->clock().left();
  }
  // The current failure is not in the vector yet, so a rule sees it only as the latest, not among
  // the earlier ones.
  AttemptStep step = next_step(policy, n, failure, failures, left);
  if (step.replaced) {
    return std::move(*step.replaced);
  }
  if (step.decision != RetryDecision::retry) {
    return failure;
  }
  failures.push_back(std::move(failure));
  // A wait the server asked for (Retry-After) is kept as asked.
  if (policy.jitter && step.wait == retry_delay(policy.delays, static_cast<std::size_t>(n))) {
    step.wait = jittered(step.wait);
  }
  // No wait follows the last attempt: three attempts mean at most two waits.
  if (n < policy.max_attempts) {
    if (auto waited = wait_on_run(policy.run, policy.host, step.wait); !waited) {
      return std::move(waited.error());
    }
  }
  return std::nullopt;
}

}  // namespace detail

}  // namespace kestrel
