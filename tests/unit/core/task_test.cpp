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

TEST(TaskTest, DroppedHandleWaitsForItsTask) {
  std::atomic<bool> finished{false};
  {
    auto task = spawn([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      finished = true;
    });
  }
  EXPECT_TRUE(finished);

  // Move-assigning over a running task waits for it too.
  std::atomic<bool> first_done{false};
  auto a = spawn([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    first_done = true;
    return 1;
  });
  a = spawn([] { return 2; });
  EXPECT_TRUE(first_done);
  EXPECT_EQ(a.join().value_or(0), 2);
}

}  // namespace
}  // namespace kestrel
