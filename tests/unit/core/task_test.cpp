#include "core/task.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace kestrel {
namespace {

TEST(TaskTest, JoinGivesTheValue) {
  auto task = spawn([](int a, std::string b) { return b + std::to_string(a); }, 7, "n");
  auto result = task.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "n7");

  std::atomic<bool> ran{false};
  auto void_task = spawn([&] { ran = true; });
  EXPECT_TRUE(void_task.join());
  EXPECT_TRUE(ran);
}

TEST(TaskTest, AnAbnormalEndIsReportedNotRethrown) {
  auto std_error = spawn([]() -> int { throw std::runtime_error("disk on fire"); });
  auto result = std_error.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "task ended abnormally: disk on fire");

  auto odd = spawn([] { throw 42; });
  auto odd_result = odd.join();
  ASSERT_FALSE(odd_result);
  EXPECT_EQ(odd_result.error().text(), "task ended abnormally: unknown exception");
}

TEST(TaskTest, SecondJoinAndEmptyHandleAreErrors) {
  auto task = spawn([] { return 1; });
  EXPECT_TRUE(task.join());
  EXPECT_FALSE(task.valid());
  EXPECT_FALSE(task.join());

  Task<int> empty;
  EXPECT_FALSE(empty.join());
}

// The task cannot end before a third thread lets it, and that thread only does so once the owner
// is dropping the handle: the owner sees the task's end only if dropping waited for it.
TEST(TaskTest, DroppedHandleWaitsForItsTask) {
  std::atomic<bool> dropping{false};
  std::atomic<bool> released{false};
  std::atomic<bool> finished{false};
  std::thread releaser([&] {
    dropping.wait(false);
    released = true;
    released.notify_all();
  });
  {
    auto task = spawn([&] {
      released.wait(false);
      finished = true;
    });
    dropping = true;
    dropping.notify_all();
  }
  EXPECT_TRUE(finished);
  releaser.join();

  // Move-assigning over a running task waits for it too.
  std::atomic<bool> replacing{false};
  std::atomic<bool> let_go{false};
  std::atomic<bool> first_done{false};
  std::thread second_releaser([&] {
    replacing.wait(false);
    let_go = true;
    let_go.notify_all();
  });
  auto a = spawn([&] {
    let_go.wait(false);
    first_done = true;
    return 1;
  });
  auto b = spawn([] { return 2; });
  replacing = true;
  replacing.notify_all();
  a = std::move(b);
  EXPECT_TRUE(first_done);
  EXPECT_EQ(a.join().value_or(0), 2);
  second_releaser.join();
}

}  // namespace
}  // namespace kestrel
