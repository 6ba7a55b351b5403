// When a host's downloads open another connection: the rule over measured rates as a table, and
// the host's connections driven on a fake clock with parts whose bytes the test moves, so every
// window ends exactly when the test says.
#include "download/connection_rule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "download/host_connections.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;

constexpr double k = 1000.0;  // a part's rate in the table: k bytes/s

PartRates flat(double rate) {
  return {rate, rate, std::nullopt, false};
}
PartRates judged(double rate, double before) {
  return {rate, rate, before, false};
}
PartRates added(double rate) {
  return {rate, rate, std::nullopt, true};
}

TEST(ConnectionRule, DecisionTable) {
  using A = ConnectionAction;
  using C = HostCap;
  struct Case {
    const char* name;
    std::vector<PartRates> parts;
    bool room;
    ConnectionVerdict want;
  };
  const std::vector<Case> cases = {
      {"no parts", {}, true, {A::keep, C::unknown}},
      {"four flat parts: try a fifth",
       {flat(k), flat(k), flat(k), flat(k)},
       true,
       {A::add, C::unknown}},
      {"flat but no room", {flat(k), flat(k)}, false, {A::keep, C::unknown}},
      {"one part flat: try a second", {flat(k)}, true, {A::add, C::unknown}},
      {"a part still rising (set-up)",
       {flat(k), flat(k), {0.5 * k, k, std::nullopt, false}},
       true,
       {A::keep, C::unknown}},
      {"a part falling (a busy server)",
       {flat(k), {k, 0.6 * k, std::nullopt, false}},
       true,
       {A::keep, C::unknown}},
      {"within the tolerance is flat",
       {flat(k), {k, 0.8 * k, std::nullopt, false}},
       true,
       {A::add, C::unknown}},
      {"a stalled part", {flat(k), {0, 0, std::nullopt, false}}, true, {A::keep, C::unknown}},
      // Four parts at 1k each, a fifth added.
      {"each connection capped: the total rose by one part",
       {judged(k, k), judged(k, k), judged(k, k), judged(k, k), added(k)},
       true,
       {A::add, C::each_connection}},
      {"each connection capped, no room: keep, the cap learnt",
       {judged(k, k), judged(k, k), judged(k, k), judged(k, k), added(k)},
       false,
       {A::keep, C::each_connection}},
      {"shared cap: five share what four had",
       {judged(0.8 * k, k), judged(0.8 * k, k), judged(0.8 * k, k), judged(0.8 * k, k),
        added(0.8 * k)},
       true,
       {A::stop, C::shared}},
      {"half a part more: still paid",
       {judged(k, k), judged(k, k), judged(k, k), judged(k, k), added(0.5 * k)},
       true,
       {A::add, C::each_connection}},
      {"less than half a part more: shared",
       {judged(0.9 * k, k), judged(0.9 * k, k), added(0.6 * k)},
       true,
       {A::stop, C::shared}},
      {"the added part still setting up: wait before judging",
       {judged(k, k), judged(k, k), {0.2 * k, 0.6 * k, std::nullopt, true}},
       true,
       {A::keep, C::unknown}},
      {"an old part without a rate to compare with",
       {judged(k, k), flat(k), added(k)},
       true,
       {A::keep, C::unknown}},
      // Two parts given back at once (taken over from a finished file) count as two.
      {"two added, the total rose by one part: shared",
       {judged(0.7 * k, k), judged(0.7 * k, k), added(0.7 * k), added(0.7 * k)},
       true,
       {A::stop, C::shared}},
      {"two added, the total rose by two parts",
       {judged(k, k), judged(k, k), added(k), added(k)},
       true,
       {A::add, C::each_connection}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decide_connections(c.parts, c.room), c.want);
  }
}

// Files on one host whose parts the test fills at the rates a throttle would give them.
class FakeHost {
 public:
  enum class Throttle { each_connection, shared };

  FakeHost(Throttle throttle, double rate, ConnectionTuning tuning = {})
      : throttle_(throttle), rate_(rate) {
    tuning.now = [this] { return now_; };
    tuning.min_split = 1;
    // Windows of one second exactly, whatever the rates.
    tuning.window = std::chrono::seconds(1);
    tuning.window_bytes = 0;
    connections_ = std::make_unique<HostConnections>(tuning);
  }

  // A file of `size` bytes in `parts` equal parts.
  std::size_t add_file(std::uint64_t size, std::size_t parts) {
    const std::size_t file = files_.size();
    files_.emplace_back();
    const std::size_t id = connections_->join([this, file](LivePart& from, std::uint64_t half) {
      auto second = from.split(half);
      if (!second) {
        return static_cast<LivePart*>(nullptr);
      }
      files_[file].push_back(std::make_unique<LivePart>(second->start, second->end, second->start));
      ++splits_[file];
      return files_[file].back().get();
    });
    ids_.push_back(id);
    const std::uint64_t each = size / parts;
    for (std::size_t i = 0; i < parts; ++i) {
      const std::uint64_t start = each * i;
      const std::uint64_t end = i + 1 == parts ? size - 1 : start + each - 1;
      files_[file].push_back(std::make_unique<LivePart>(start, end, start));
      connections_->started(id, *files_[file].back());
    }
    return file;
  }

  // Moves the clock by `step` and every running part by what the throttle lets through; parts
  // that reach their end are ended, and the host ticks.
  void run(std::chrono::milliseconds step) {
    now_ += step;
    std::vector<LivePart*> running;
    for (auto& file : files_) {
      for (auto& part : file) {
        if (part->remaining() > 0) {
          running.push_back(part.get());
        }
      }
    }
    const double seconds = std::chrono::duration<double>(step).count();
    const double each = throttle_ == Throttle::each_connection
                            ? rate_
                            : rate_ / static_cast<double>(running.size());
    for (LivePart* part : running) {
      part->accept(part->reached(), static_cast<std::uint64_t>(each * seconds));
      if (part->remaining() == 0) {
        connections_->ended(*part);
      }
    }
    connections_->tick();
  }

  std::size_t running(std::size_t file) const {
    std::size_t n = 0;
    for (const auto& part : files_[file]) {
      n += part->remaining() > 0 ? 1 : 0;
    }
    return n;
  }
  std::size_t splits(std::size_t file) { return splits_[file]; }
  HostConnections& connections() { return *connections_; }

 private:
  Throttle throttle_;
  double rate_;
  ConnectionTuning::Clock::time_point now_{std::chrono::seconds(100)};
  std::unique_ptr<HostConnections> connections_;
  std::vector<std::vector<std::unique_ptr<LivePart>>> files_;
  std::vector<std::size_t> ids_;
  std::map<std::size_t, std::size_t> splits_;
};

TEST(HostConnections, AddsPartsBehindAPerConnectionCapUpToEightPerFile) {
  FakeHost host(FakeHost::Throttle::each_connection, 1e6);
  const auto file = host.add_file(std::uint64_t{400} << 20, 4);
  for (int i = 0; i < 200; ++i) {
    host.run(250ms);
  }
  EXPECT_EQ(host.connections().cap(), HostCap::each_connection);
  EXPECT_EQ(host.running(file), 8u);
  EXPECT_EQ(host.splits(file), 4u);
}

TEST(HostConnections, OnePartTriedBehindASharedCapThenNeverAnother) {
  FakeHost host(FakeHost::Throttle::shared, 4e6);
  const auto file = host.add_file(std::uint64_t{400} << 20, 4);
  for (int i = 0; i < 200; ++i) {
    host.run(250ms);
  }
  EXPECT_EQ(host.connections().cap(), HostCap::shared);
  EXPECT_EQ(host.splits(file), 1u);
  // A second file of the run on the same host is not split either.
  const auto second = host.add_file(std::uint64_t{400} << 20, 2);
  for (int i = 0; i < 200; ++i) {
    host.run(250ms);
  }
  EXPECT_EQ(host.splits(second), 0u);
}

TEST(HostConnections, AFinishedFileLeavesItsConnectionsToTheOneStillDownloading) {
  FakeHost host(FakeHost::Throttle::each_connection, 1e6);
  // Two files learn that each connection is capped and take eight parts each: sixteen
  // connections, the host's budget.
  const auto a = host.add_file(40'000'000, 4);
  const auto b = host.add_file(40'000'000, 4);
  while (host.running(a) + host.running(b) < 16) {
    host.run(250ms);
  }
  ASSERT_EQ(host.connections().cap(), HostCap::each_connection);
  EXPECT_EQ(host.connections().budget(), 16u);
  // A large file joins late with its four planned parts. As the two finish, their connections go
  // to it at once, up to its eight; the rule alone would still be measuring its first addition.
  const auto large = host.add_file(std::uint64_t{400} << 20, 4);
  while (host.running(a) + host.running(b) > 0) {
    host.run(250ms);
  }
  EXPECT_EQ(host.running(large), 8u);
}

TEST(HostConnections, AnEndedPartDuringAJudgementAddsNothingOnItsOwn) {
  // Behind a shared cap a part that ends lets the others speed up, which must not read as the
  // added part paying for itself: the host stays unjudged until a clean comparison.
  // The large file may take one part more, which is tried while the short file's part ends.
  ConnectionTuning tuning;
  tuning.windows_per_half = 0;
  tuning.max_parts_per_file = 4;
  FakeHost host(FakeHost::Throttle::shared, 4e6, tuning);
  const auto short_file = host.add_file(2'800'000, 1);
  const auto file = host.add_file(std::uint64_t{400} << 20, 3);
  for (int i = 0; i < 100; ++i) {
    host.run(250ms);
  }
  EXPECT_EQ(host.running(short_file), 0u);
  EXPECT_EQ(host.splits(file), 1u);
  EXPECT_EQ(host.connections().cap(), HostCap::unknown);
}

}  // namespace
}  // namespace kestrel
