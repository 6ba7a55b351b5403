#include "download/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/task.h"

namespace kestrel {
namespace {

std::vector<ProgressMessage> drain(Receiver<ProgressMessage>& rx) {
  std::vector<ProgressMessage> got;
  while (auto m = rx.receive()) {
    got.push_back(*m);
  }
  return got;
}

// The first count goes out at once, later ones within the interval wait, and flush() sends the
// final count: a download that ends between two updates still shows all its bytes.
TEST(ProgressCounter, SendsFirstAndFinalCounts) {
  auto [tx, rx] = make_channel<ProgressMessage>(100);
  {
    ProgressCounter counter("engine", std::move(tx));
    for (std::uint64_t n : {100, 200, 50}) {
      ASSERT_TRUE(counter.add(n));
    }
    EXPECT_EQ(counter.received(), 350u);
    ASSERT_TRUE(counter.flush());
    ASSERT_TRUE(counter.flush());  // nothing new: nothing sent
  }
  EXPECT_EQ(drain(rx), (std::vector<ProgressMessage>{{"engine", 100}, {"engine", 350}}));
}

// A MiB since the last message is worth a message whatever the clock says.
TEST(ProgressCounter, SendsEveryMiB) {
  auto [tx, rx] = make_channel<ProgressMessage>(100);
  {
    ProgressCounter counter("app", std::move(tx));
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(counter.add(ProgressCounter::kStep / 2));
    }
    ASSERT_TRUE(counter.flush());
  }
  const auto got = drain(rx);
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got.back().second, 4 * ProgressCounter::kStep);
}

// Several parts adding at once: the counts received never go down and end at the sum.
TEST(ProgressCounter, ConcurrentPartsSendRisingCounts) {
  auto [tx, rx] = make_channel<ProgressMessage>(4);
  auto counter = std::make_unique<ProgressCounter>("app", std::move(tx));
  std::vector<Task<void>> parts;
  for (int p = 0; p < 4; ++p) {
    parts.push_back(spawn([&counter] {
      for (int i = 0; i < 2000; ++i) {
        (void)counter->add(4096);
      }
    }));
  }
  auto reader = spawn([receiver = std::move(rx)]() mutable { return drain(receiver); });
  for (auto& part : parts) {
    ASSERT_TRUE(part.join());
  }
  ASSERT_TRUE(counter->flush());
  counter.reset();
  auto got = reader.join();
  ASSERT_TRUE(got);
  ASSERT_FALSE(got->empty());
  EXPECT_TRUE(std::is_sorted(got->begin(), got->end(),
                             [](auto& a, auto& b) { return a.second < b.second; }));
  EXPECT_EQ(got->back().second, 4u * 2000u * 4096u);
}

// A slow consumer of the run's progress holds the writer back through the bounded channel.
TEST(ProgressCounter, SlowConsumerHoldsBackTheWriter) {
  auto [tx, rx] = make_channel<ProgressMessage>(2);
  std::atomic<int> sent{0};
  auto writer = spawn([&sent, captured = std::move(tx)]() mutable {
    ProgressCounter counter("app", std::move(captured));
    for (int i = 0; i < 10; ++i) {
      if (!counter.add(ProgressCounter::kStep)) {
        return;
      }
      ++sent;
    }
    (void)counter.flush();
  });
  // Two messages fill the channel; from then on the writer gets at most one add (the one whose
  // message is queued as the consumer takes one) ahead of what the consumer took.
  while (sent.load() < 2) {
    std::this_thread::yield();
  }
  EXPECT_LE(sent.load(), 2);
  std::uint64_t last = 0;
  int taken = 0;
  while (auto m = rx.receive()) {
    last = m->second;
    ++taken;
    EXPECT_LE(sent.load(), taken + 2);
  }
  ASSERT_TRUE(writer.join());
  EXPECT_EQ(last, 10 * ProgressCounter::kStep);
}

TEST(ProgressCounter, GoneReceiverFails) {
  auto [tx, rx] = make_channel<ProgressMessage>(1);
  { auto drop = std::move(rx); }
  ProgressCounter counter("app", std::move(tx));
  EXPECT_FALSE(counter.add(1));
  EXPECT_FALSE(counter.add(1));
  EXPECT_FALSE(counter.flush());
}

}  // namespace
}  // namespace kestrel
