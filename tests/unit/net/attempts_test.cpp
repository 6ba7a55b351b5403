// The attempt runner's decisions, kind by kind, and the run clock it charges, on a fake time
// source so nothing here depends on how fast this machine is.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/run.h"
#include "core/run_clock.h"
#include "net/attempts.h"
#include "support/fake_clock.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;

Error failure(ErrorKind kind, std::optional<int> status = std::nullopt,
              std::optional<std::chrono::seconds> retry_after = std::nullopt) {
  Error e("failed", kind, std::string(to_string(kind)) + " cause");
  e.status = status;
  e.retry_after = retry_after;
  return e;
}

// For every kind: what the runner decides, and how many attempts of three it makes when every
// attempt fails that way.
TEST(AttemptRunner, DecidesEveryKind) {
  struct Row {
    Error error;
    RetryDecision decision;
    int attempts;
  };
  const std::vector<Row> rows = {
      {failure(ErrorKind::network), RetryDecision::retry, 3},
      {failure(ErrorKind::timeout), RetryDecision::retry, 3},
      {failure(ErrorKind::proxy), RetryDecision::retry, 3},
      {failure(ErrorKind::proxy, 407), RetryDecision::retry, 3},
      {failure(ErrorKind::http, 408), RetryDecision::retry, 3},
      {failure(ErrorKind::http, 429), RetryDecision::retry, 3},
      {failure(ErrorKind::http, 500), RetryDecision::retry, 3},
      {failure(ErrorKind::http, 503), RetryDecision::retry, 3},
      // A mirror without the file yet: not this host again, but the next source may have it.
      {failure(ErrorKind::http, 404), RetryDecision::next_source, 1},
      {failure(ErrorKind::http, 403), RetryDecision::next_source, 1},
      {failure(ErrorKind::http), RetryDecision::next_source, 1},
      {failure(ErrorKind::tls), RetryDecision::next_source, 1},
      {failure(ErrorKind::size), RetryDecision::next_source, 1},
      {failure(ErrorKind::checksum), RetryDecision::next_source, 1},
      {failure(ErrorKind::archive), RetryDecision::next_source, 1},
      {failure(ErrorKind::signature), RetryDecision::next_source, 1},
      {failure(ErrorKind::disk_full), RetryDecision::give_up, 1},
      {failure(ErrorKind::permission), RetryDecision::give_up, 1},
      {failure(ErrorKind::cancelled), RetryDecision::give_up, 1},
      {failure(ErrorKind::internal), RetryDecision::give_up, 1},
      {failure(ErrorKind::busy), RetryDecision::give_up, 1},
      {failure(ErrorKind::app_running), RetryDecision::give_up, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error.detail + " " + std::to_string(row.error.status.value_or(0)));
    AttemptPolicy policy;
    EXPECT_EQ(next_step(policy, 1, row.error, {}, std::nullopt).decision, row.decision);
    int made = 0;
    auto result = run_attempts<int>(policy, [&](int) -> Result<int> {
      ++made;
      return std::unexpected(row.error);
    });
    EXPECT_EQ(made, row.attempts);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, row.error.kind);
    EXPECT_EQ(result.error().status, row.error.status);
  }
}

// The cause reported: the failure that stopped the loop, or after retries only, the first
// specific one (an unspecific internal one gives way to a later specific one).
TEST(AttemptRunner, KeepsTheFirstSpecificCause) {
  struct Row {
    const char* name;
    std::vector<Error> failures;
    std::size_t reported;  // which of the failures is the cause reported
    int attempts;
  };
  // Causes that differ only in their status or detail, so the row shows which one came back.
  auto http = [](int status) {
    Error e = failure(ErrorKind::http, status);
    e.detail = "HTTP status " + std::to_string(status) + ": https://dl.example.com/a.7z";
    return e;
  };
  Error refused = failure(ErrorKind::network);
  refused.detail = "Connection refused: https://dl.example.com/a.7z";
  const std::vector<Row> rows = {
      {"retries exhausted: the first",
       {refused, failure(ErrorKind::timeout), failure(ErrorKind::proxy)},
       0,
       3},
      {"a stop after a retry: the stop",
       {failure(ErrorKind::network), failure(ErrorKind::disk_full)},
       1,
       2},
      {"a 404 after a 503: next source with the 404", {http(503), http(404)}, 1, 2},
      {"503s only: the first 503", {http(503), http(502), http(500)}, 0, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int made = 0;
    auto result = run_attempts<int>(AttemptPolicy{}, [&](int n) -> Result<int> {
      ++made;
      return std::unexpected(row.failures.at(static_cast<std::size_t>(n - 1)));
    });
    EXPECT_EQ(made, row.attempts);
    ASSERT_FALSE(result);
    const Error& expected = row.failures.at(row.reported);
    EXPECT_EQ(result.error().kind, expected.kind);
    EXPECT_EQ(result.error().status, expected.status);
    EXPECT_EQ(result.error().detail, expected.detail);
  }
  std::optional<Error> first;
  keep_first_cause(first, failure(ErrorKind::internal));
  keep_first_cause(first, failure(ErrorKind::tls));
  keep_first_cause(first, failure(ErrorKind::network));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, ErrorKind::tls);
  // A success after failures is a success.
  auto ok = run_attempts<int>(AttemptPolicy{}, [](int n) -> Result<int> {
    if (n < 3)
      return std::unexpected(failure(ErrorKind::network));
    return n;
  });
  EXPECT_EQ(ok, 3);
}

// A 429 or 503 with Retry-After: that wait when the run's budget holds it, otherwise the
// server's own answer ends the loop at once.
TEST(AttemptRunner, RetryAfterWaitsWhatFitsInTheBudget) {
  AttemptPolicy policy;
  policy.delays = {500ms};
  const auto fits = next_step(policy, 1, failure(ErrorKind::http, 429, 30s), {}, 60s);
  EXPECT_EQ(fits.decision, RetryDecision::retry);
  EXPECT_EQ(fits.wait, 30s);
  const auto unbounded = next_step(policy, 1, failure(ErrorKind::http, 503, 30s), {}, std::nullopt);
  EXPECT_EQ(unbounded.wait, 30s);
  const auto too_long = next_step(policy, 1, failure(ErrorKind::http, 503, 300s), {}, 60s);
  EXPECT_EQ(too_long.decision, RetryDecision::give_up);
  ASSERT_TRUE(too_long.replaced);
  EXPECT_EQ(too_long.replaced->status, 503);
  EXPECT_NE(too_long.replaced->detail.find("asked to wait 300 seconds"), std::string::npos);
  // Without Retry-After, the policy's delay.
  EXPECT_EQ(next_step(policy, 1, failure(ErrorKind::http, 503), {}, 60s).wait, 500ms);
  // Retry-After means nothing on a status that is not retried.
  EXPECT_EQ(next_step(policy, 1, failure(ErrorKind::http, 404, 1s), {}, 60s).decision,
            RetryDecision::next_source);
}

// The run's clock ends the loop between attempts, as a timeout naming the host.
TEST(AttemptRunner, StopsWhenTheRunsClockRunsOut) {
  test::FakeTime time;
  const RunContext run({.stall_budget = 10s, .low_speed_limit = 0}, {}, time.now());
  AttemptPolicy policy;
  policy.run = &run;
  policy.host = "dl.example.com";
  int made = 0;
  auto result = run_attempts<int>(policy, [&](int) -> Result<int> {
    ++made;
    RunClockScope charged(&run.clock());
    time.advance(11s);
    (void)run.clock().check("dl.example.com");
    return std::unexpected(failure(ErrorKind::network));
  });
  EXPECT_EQ(made, 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::timeout);
  EXPECT_EQ(result.error().host, "dl.example.com");
}

// A wait between attempts ends as the run's timeout, naming the host, the moment the run's clock
// runs out; a wait the run can afford just waits.
TEST(AttemptRunner, WaitIsCutShortByTheRunsClock) {
  // Every look at this time source moves it a second on, so the budget runs out after a known
  // number of looks, however slowly this machine runs the loop.
  auto ticks = std::make_shared<std::atomic<std::int64_t>>(0);
  const RunContext run({.stall_budget = 10s, .low_speed_limit = 0}, {}, [ticks] {
    return RunClock::TimePoint(std::chrono::seconds(ticks->fetch_add(1)));
  });
  const auto cut = wait_on_run(&run, "dl.example.com", 1h);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, ErrorKind::timeout);
  EXPECT_EQ(cut.error().host, "dl.example.com");
  EXPECT_NE(cut.error().text().find("dl.example.com"), std::string::npos) << cut.error().text();

  test::FakeTime time;
  const RunContext roomy({.stall_budget = 10s, .low_speed_limit = 0}, {}, time.now());
  EXPECT_TRUE(wait_on_run(&roomy, "dl.example.com", 0ms));
  EXPECT_TRUE(wait_on_run(nullptr, "dl.example.com", 1ms));
  EXPECT_FALSE(roomy.clock().expired());
}

// A cancelled run makes no further attempt, whatever its failures were and whatever a loop's own
// rule says, and a wait between attempts ends the moment the run is cancelled.
TEST(AttemptRunner, CancelledRunIsNeverRetried) {
  std::stop_source stop;
  const RunContext run({.stall_budget = 0s, .low_speed_limit = 0}, stop.get_token());
  AttemptPolicy policy;
  policy.run = &run;
  policy.delays = {1h};
  policy.decide = [](const Error&, std::span<const Error>) { return RetryDecision::retry; };
  int made = 0;
  auto result = run_attempts<int>(policy, [&](int) -> Result<int> {
    ++made;
    stop.request_stop();
    return std::unexpected(failure(ErrorKind::network));
  });
  EXPECT_EQ(made, 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::cancelled);

  // An attempt that reports the cancel itself: the rule's "retry" does not apply either.
  std::stop_source later;
  const RunContext second({.stall_budget = 0s, .low_speed_limit = 0}, later.get_token());
  policy.run = &second;
  made = 0;
  result = run_attempts<int>(policy, [&](int) -> Result<int> {
    ++made;
    return std::unexpected(failure(ErrorKind::cancelled));
  });
  EXPECT_EQ(made, 1);
  EXPECT_EQ(next_step(policy, 1, failure(ErrorKind::cancelled), {}, std::nullopt).decision,
            RetryDecision::give_up);

  // Cancelled before the first attempt: none is made.
  made = 0;
  policy.run = &run;
  result = run_attempts<int>(policy, [&](int) -> Result<int> { return ++made; });
  EXPECT_EQ(made, 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::cancelled);

  // A long wait ends once another thread cancels.
  std::stop_source waiting;
  const RunContext third({.stall_budget = 0s, .low_speed_limit = 0}, waiting.get_token());
  std::thread canceller([&] { waiting.request_stop(); });
  const auto waited = wait_on_run(&third, "dl.example.com", 24h);
  canceller.join();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind, ErrorKind::cancelled);
}

TEST(RunClock, CountsWaitingAcrossAttemptsAndOnlyWhileFetching) {
  test::FakeTime time;
  RunClock clock({.stall_budget = 120s, .low_speed_limit = 0, .waiting_after = 10s}, time.now());
  std::vector<std::optional<std::string>> told;
  clock.on_waiting([&](const std::optional<std::string>& host) { told.push_back(host); });
  for (int attempt = 0; attempt < 3; ++attempt) {
    RunClockScope charged(&clock);
    time.advance(39s);
    EXPECT_FALSE(clock.check("a.example"));
  }
  // Local work between requests is not charged.
  time.advance(1h);
  {
    RunClockScope charged(&clock);
    time.advance(2s);
    EXPECT_FALSE(clock.check("a.example"));
    // Two requests at once are charged once.
    RunClockScope second(&clock);
    time.advance(1s);
    auto over = clock.check("b.example");
    ASSERT_TRUE(over);
    EXPECT_FALSE(over->too_slow);
    EXPECT_EQ(over->host, "b.example");
    EXPECT_EQ(over->waited, 120s);
  }
  EXPECT_EQ(told, (std::vector<std::optional<std::string>>{"a.example"}));
}

TEST(RunClock, ByteResetsTheStallAndEndsTheWaitingState) {
  test::FakeTime time;
  RunClock clock({.stall_budget = 20s, .low_speed_limit = 0, .waiting_after = 10s}, time.now());
  std::vector<std::optional<std::string>> told;
  clock.on_waiting([&](const std::optional<std::string>& host) { told.push_back(host); });
  RunClockScope charged(&clock);
  for (int round = 0; round < 3; ++round) {
    time.advance(15s);
    EXPECT_FALSE(clock.check("dl.example.com"));
    EXPECT_FALSE(clock.check("dl.example.com"));
    clock.received(1);
  }
  EXPECT_EQ(told.size(), 6u);
  EXPECT_EQ(told.front(), "dl.example.com");
  EXPECT_EQ(told.back(), std::nullopt);
  EXPECT_EQ(clock.left(), 20s);
}

TEST(RunClock, SpeedFloorSpansAttempts) {
  test::FakeTime time;
  RunClock clock({.stall_budget = 0s, .low_speed_limit = 1024, .low_speed_window = 60s},
                 time.now());
  // A steady 2 KiB/s passes window after window.
  for (int second = 0; second < 180; ++second) {
    RunClockScope attempt(&clock);
    time.advance(1s);
    clock.received(2048);
    EXPECT_FALSE(clock.check("dl.example.com"));
  }
  // One byte every two seconds, a new attempt each time, does not.
  std::optional<RunClock::Expiry> over;
  for (int step = 0; step < 40 && !over; ++step) {
    RunClockScope attempt(&clock);
    time.advance(2s);
    clock.received(1);
    over = clock.check("dl.example.com");
  }
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->too_slow);
  EXPECT_LE(over->waited, 62s);
}

}  // namespace
}  // namespace kestrel
