#include "download/progress.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/task.h"

namespace kestrel {
namespace {

TEST(ProgressRelay, SendsCumulativeBytesPerChunk) {
  auto [counts_tx, counts_rx] = make_channel<std::uint64_t>(100);
  auto [progress_tx, progress_rx] = make_channel<ProgressMessage>(100);
  for (std::uint64_t n : {100, 200, 50}) {
    ASSERT_TRUE(counts_tx.send(n));
  }
  { auto drop = std::move(counts_tx); }
  ASSERT_TRUE(relay_progress(std::move(counts_rx), "engine", progress_tx));
  { auto drop = std::move(progress_tx); }
  std::vector<ProgressMessage> got;
  while (auto m = progress_rx.receive()) {
    got.push_back(*m);
  }
  EXPECT_EQ(got, (std::vector<ProgressMessage>{{"engine", 100}, {"engine", 300}, {"engine", 350}}));
}

// A slow consumer of the run's progress holds the writers back through both bounded channels.
TEST(ProgressRelay, SlowConsumerHoldsBackTheWriter) {
  auto [counts_tx, counts_rx] = make_channel<std::uint64_t>(100);
  auto [progress_tx, progress_rx] = make_channel<ProgressMessage>(100);
  std::atomic<int> sent{0};
  // Each task moves its end out of the capture: a task's callable lives as long as its handle.
  auto writer = spawn([&sent, captured = std::move(counts_tx)]() mutable {
    auto tx = std::move(captured);
    for (int i = 0; i < 1000; ++i) {
      if (!tx.send(1)) {
        return;
      }
      ++sent;
    }
  });
  auto relay = spawn([rx = std::move(counts_rx), captured = std::move(progress_tx)]() mutable {
    auto ptx = std::move(captured);
    return relay_progress(std::move(rx), "app", ptx);
  });
  // Nothing is taken from the progress channel: at most 100 + 100 + the two in hand get through.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LE(sent.load(), 203);
  std::uint64_t last = 0;
  while (auto m = progress_rx.receive()) {
    last = m->second;
  }
  ASSERT_TRUE(writer.join());
  auto relayed = relay.join();
  ASSERT_TRUE(relayed && *relayed);
  EXPECT_EQ(last, 1000u);
}

TEST(ProgressRelay, GoneReceiverFailsAndReleasesTheWriters) {
  auto [counts_tx, counts_rx] = make_channel<std::uint64_t>(2);
  auto [progress_tx, progress_rx] = make_channel<ProgressMessage>(1);
  { auto drop = std::move(progress_rx); }
  // The writer keeps sending until the relay has given up and closed the byte-count channel.
  auto writer = spawn([captured = std::move(counts_tx)]() mutable {
    auto tx = std::move(captured);
    int n = 0;
    while (tx.send(1)) {
      ++n;
    }
    return n;
  });
  auto relayed = relay_progress(std::move(counts_rx), "app", progress_tx);
  EXPECT_FALSE(relayed);
  auto stopped = writer.join();
  ASSERT_TRUE(stopped);
  EXPECT_LE(*stopped, 3);
}

}  // namespace
}  // namespace kestrel
