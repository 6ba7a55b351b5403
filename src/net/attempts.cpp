/*
 * Supplies the steps that the run_attempts template takes around each try. It asks
 * run_clock_expired before an attempt and after a failed one, records the failure with
 * keep_first_cause, lets next_step turn it into a decision and a wait, and hands that wait to
 * wait_on_clock. Nothing is stored here between calls: the attempt number, the first cause and the
 * clock belong to the caller.
 */
#include "net/attempts.h"

#include <algorithm>
#include <thread>

#include "net/http_client.h"

namespace kestrel {

void keep_first_cause(std::optional<Error>& first, const Error& failure) {
  // After internal, tls, network the record holds tls: a specific cause is never replaced, and a
  // second internal one changes nothing.
  if (!first || (first->kind == ErrorKind::internal && failure.kind != ErrorKind::internal)) {
    first = failure;
  }
}

std::optional<Error> run_clock_expired(RunClock* clock) {
  if (clock == nullptr) {
    return std::nullopt;
  }
  auto over = clock->expired();
  if (!over) {
    return std::nullopt;
  }
  return run_clock_error(*over, clock->limits(), "");
}

Result<void> wait_on_clock(RunClock* clock, const std::string& host,
                           std::chrono::milliseconds delay) {
  using Clock = std::chrono::steady_clock;
  if (clock == nullptr) {
    std::this_thread::sleep_for(delay);
    return {};
  }
  RunClockScope charged(clock);
  // Real time decides when the wait is over; the run's clock (maybe a test's) decides whether
  // the run is.
  const auto until = Clock::now() + delay;
  for (;;) {
    // Checked before the deadline, so even a zero delay fails when the run is already over.
    if (auto over = clock->check(host)) {
      return std::unexpected(run_clock_error(*over, clock->limits(), ""));
    }
    const auto now = Clock::now();
    if (now >= until) {
      return {};
    }
    std::this_thread::sleep_for(
        std::min<Clock::duration>(until - now, std::chrono::milliseconds(50)));
  }
}

AttemptStep next_step(const AttemptPolicy& policy, int attempt, const Error& failure,
                      std::optional<std::chrono::milliseconds> clock_left) {
  AttemptStep step;
  step.decision = policy.decide ? policy.decide(failure) : retry_decision(failure);
  if (step.decision != RetryDecision::retry) {
    return step;
  }
  step.wait = retry_delay(policy.delays, static_cast<std::size_t>(attempt));
  const int status = failure.status.value_or(0);
  if (failure.kind == ErrorKind::http && (status == 429 || status == 503) && failure.retry_after) {
    const auto asked = std::chrono::duration_cast<std::chrono::milliseconds>(*failure.retry_after);
    // With 20000 ms left, a Retry-After of 30 s gives up while one of 20 s becomes the wait;
    // without clock_left, any length is accepted.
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

}  // namespace kestrel
