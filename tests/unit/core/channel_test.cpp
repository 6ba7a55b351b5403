#include "core/channel.h"

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/task.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;

// Waits until pred holds, however long a loaded machine takes; the test's timeout is the bound.
template <class P>
bool eventually(P pred) {
  while (!pred()) {
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(ChannelTest, ASlowConsumerBlocksItsProducers) {
  auto [tx, rx] = make_channel<int>(3);
  std::atomic<int> sent{0};
  auto producer = spawn([&sent, tx = std::move(tx)]() mutable {
    for (int i = 0; i < 10; ++i) {
      if (!tx.send(i)) {
        return false;
      }
      ++sent;
    }
    return true;
  });
  // The channel is full once three sends are through. From then on no send may complete before
  // a message is taken: whenever the consumer looks, the producer is at most the capacity ahead
  // of what was taken (an unbounded channel would let it run on at once).
  ASSERT_TRUE(eventually([&] { return sent == 3; }));
  EXPECT_LE(sent, 3);

  std::vector<int> got;
  while (auto v = rx.receive()) {
    got.push_back(*v);
    EXPECT_LE(sent, static_cast<int>(got.size()) + 3);
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(producer.join().value_or(false));
}

TEST(ChannelTest, ClosesWhenTheLastSenderIsGone) {
  auto [tx, rx] = make_channel<std::pair<int, int>>(4);
  std::vector<Task<void>> producers;
  for (int p = 0; p < 4; ++p) {
    producers.push_back(spawn([p, tx = tx]() mutable {
      for (int i = 0; i < 200; ++i) {
        tx.send({p, i});
      }
    }));
  }
  { auto drop = std::move(tx); }  // only the copies held by the producers remain

  std::map<int, int> next;
  int total = 0;
  while (auto v = rx.receive()) {
    EXPECT_EQ(v->second, next[v->first]++);  // each producer's order is kept
    ++total;
  }
  EXPECT_EQ(total, 800);
  for (auto& t : producers) {
    EXPECT_TRUE(t.join());
  }
}

TEST(ChannelTest, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  // A sender on a full channel fails when the receiver goes, whether it was already waiting for
  // room or comes after: both ways the message is dropped, never queued for nobody.
  std::atomic<bool> sending{false};
  auto blocked = spawn([tx = tx, &sending]() mutable {
    sending = true;
    sending.notify_all();
    return tx.send(2);
  });
  sending.wait(false);
  { auto drop = std::move(rx); }
  EXPECT_FALSE(blocked.join().value_or(true));
  EXPECT_FALSE(tx.send(3));
}

TEST(ChannelTest, CopyAndMoveAssignmentKeepTheSenderCount) {
  auto [tx, rx] = make_channel<int>(8);
  auto [other_tx, other_rx] = make_channel<int>(8);
  Sender<int> copy = tx;
  copy = other_tx;  // releases its hold on the first channel
  copy = std::move(other_tx);
  { auto drop = std::move(tx); }
  EXPECT_FALSE(rx.receive().has_value());  // first channel closed: all its senders gone
  EXPECT_TRUE(copy.send(5));
  EXPECT_EQ(other_rx.receive().value_or(0), 5);
}

}  // namespace
}  // namespace kestrel
