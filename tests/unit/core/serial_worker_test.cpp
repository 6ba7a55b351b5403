#include "core/serial_worker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kestrel {
namespace {

using namespace std::chrono_literals;

// What the jobs did, in the order they did it, and a gate a job can be held at.
struct Journal {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> ran;
  bool open = false;

  SerialWorker::Job record(int n) {
    return [this, n] {
      std::lock_guard lock(mutex);
      ran.push_back(n);
    };
  }
  std::vector<int> seen() {
    std::lock_guard lock(mutex);
    return ran;
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
  // A job that starts, says so, then waits until released.
  SerialWorker::Job held(std::latch& started) {
    return [this, &started] {
      started.count_down();
      std::unique_lock lock(mutex);
      changed.wait(lock, [this] { return open; });
    };
  }
};

TEST(SerialWorkerTest, JobsRunOneAtATimeInTheOrderEachCallerPosted) {
  Journal journal;
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  {
    SerialWorker worker("test", 4);
    std::vector<std::thread> callers;
    for (int caller = 0; caller < 3; ++caller) {
      callers.emplace_back([&, caller] {
        for (int i = 0; i < 50; ++i) {
          worker.post([&, n = caller * 100 + i] {
            most_inside = std::max(most_inside.load(), ++inside);
            journal.record(n)();
            --inside;
          });
        }
      });
    }
    for (auto& t : callers) {
      t.join();
    }
    worker.wait_idle();
    EXPECT_EQ(journal.seen().size(), 150u);
  }
  EXPECT_EQ(most_inside.load(), 1);
  for (int caller = 0; caller < 3; ++caller) {
    std::vector<int> own;
    for (int n : journal.seen()) {
      if (n / 100 == caller) {
        own.push_back(n % 100);
      }
    }
    ASSERT_EQ(own.size(), 50u);
    EXPECT_TRUE(std::is_sorted(own.begin(), own.end())) << "caller " << caller;
  }
}

TEST(SerialWorkerTest, WaitIdleReturnsOnlyOnceTheHeldJobAndThoseBehindItRan) {
  Journal journal;
  std::latch started(1);
  SerialWorker worker("test");
  worker.post(journal.held(started));
  worker.post(journal.record(1));
  started.wait();
  std::atomic<bool> idle{false};
  std::thread waiter([&] {
    worker.wait_idle();
    idle = true;
  });
  EXPECT_FALSE(idle.load());
  EXPECT_TRUE(journal.seen().empty());
  journal.release();
  waiter.join();
  EXPECT_EQ(journal.seen(), std::vector<int>{1});
}

TEST(SerialWorkerTest, TryPostRefusesWhenFullWithoutWaiting) {
  Journal journal;
  std::latch started(1);
  SerialWorker worker("test", 2);
  ASSERT_TRUE(worker.try_post(journal.held(started)));
  started.wait();  // taken off the queue: two places are free again
  EXPECT_TRUE(worker.try_post(journal.record(1)));
  EXPECT_TRUE(worker.try_post(journal.record(2)));
  EXPECT_FALSE(worker.try_post(journal.record(3)));
  journal.release();
  worker.wait_idle();
  EXPECT_EQ(journal.seen(), (std::vector<int>{1, 2}));
  EXPECT_TRUE(worker.try_post(journal.record(4)));
  worker.wait_idle();
  EXPECT_EQ(journal.seen(), (std::vector<int>{1, 2, 4}));
}

TEST(SerialWorkerTest, DrainInTimeDropsNothing) {
  Journal journal;
  SerialWorker worker("test");
  for (int i = 0; i < 5; ++i) {
    worker.post(journal.record(i));
  }
  // The limit is a bound, not a guess: the drain returns as soon as the worker is idle.
  EXPECT_EQ(worker.drain_for(60s, 60s), 0u);
  EXPECT_EQ(journal.seen(), (std::vector<int>{0, 1, 2, 3, 4}));
}

// A job that can end only once the drain gave up: the jobs behind it are dropped unrun, the cut
// flag ends it, and the worker runs what is posted afterwards.
TEST(SerialWorkerTest, DrainPastItsLimitDropsTheRestAndCutsTheJobInFlight) {
  Journal journal;
  const std::atomic<bool>* cut = nullptr;
  std::latch started(1);
  std::atomic<bool> was_cut{false};
  SerialWorker worker("test", 8, [&cut](const std::atomic<bool>& flag) { cut = &flag; });
  worker.post([&] {
    started.count_down();
    // On the worker's task, where on_start left the flag.
    while (!cut->load()) {
      cut->wait(false);
    }
    was_cut = true;
  });
  worker.post(journal.record(1));
  worker.post(journal.record(2));
  started.wait();
  // The held job cannot end before the limit, however late this thread runs.
  EXPECT_EQ(worker.drain_for(1ms, 60s), 3u);
  EXPECT_TRUE(was_cut.load());
  worker.wait_idle();
  EXPECT_TRUE(journal.seen().empty());
  worker.post(journal.record(3));
  worker.wait_idle();
  EXPECT_EQ(journal.seen(), std::vector<int>{3});
}

TEST(SerialWorkerTest, TheEndRunsEveryQueuedJobAndAThrowingJobStopsNothing) {
  Journal journal;
  std::latch started(1);
  {
    SerialWorker worker("test");
    worker.post(journal.held(started));
    worker.post([] { throw std::runtime_error("broken job"); });
    worker.post([] { throw 7; });
    worker.post(journal.record(1));
    started.wait();
    journal.release();
  }
  EXPECT_EQ(journal.seen(), std::vector<int>{1});
}

}  // namespace
}  // namespace kestrel
