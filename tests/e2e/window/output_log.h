// The lines a window test's child writes, read as they come and kept for the test's checks and
// its failure trace, so that each test says what it waits for rather than how it reads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "window/window_session.h"

namespace kestrel::test {

class OutputLog {
 public:
  // What a wait ends on: `done` held, the child ended, the time limit passed, or a check inside
  // a hook failed fatally (which in a test body would have ended the test).
  enum class Stop { done, ended, timed_out, failed };

  struct Watch {
    // Checked before every read; the wait ends once it holds.
    std::function<bool()> done = [] { return false; };
    // Each line as it arrives, already in lines().
    std::function<void(const std::string& line)> on_line;
    // When no line came within `poll` and the child still runs: the moment to look at windows.
    std::function<void()> on_pause;
    std::chrono::milliseconds poll{100};
  };

  explicit OutputLog(Process& process) : process_(process) {}

  Stop watch(std::chrono::milliseconds limit, const Watch& hooks) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const bool failed_before = ::testing::Test::HasFatalFailure();
    for (;;) {
      if (hooks.done()) {
        return Stop::done;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        return Stop::timed_out;
      }
      if (auto line = process_.read_line(hooks.poll)) {
        lines_.push_back(*line);
        if (hooks.on_line) {
          hooks.on_line(lines_.back());
        }
      } else if (process_.wait(std::chrono::milliseconds(0))) {
        return Stop::ended;
      } else if (hooks.on_pause) {
        hooks.on_pause();
      }
      if (!failed_before && ::testing::Test::HasFatalFailure()) {
        return Stop::failed;
      }
    }
  }

  // True once `done` holds; false when the child ended or `limit` passed first.
  bool read_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return watch(limit, {.done = done}) == Stop::done;
  }

  // Everything until the output ends, or until no line comes for `quiet`.
  void read_rest(std::chrono::milliseconds quiet) {
    while (auto line = process_.read_line(quiet)) {
      lines_.push_back(*line);
    }
  }

  const std::vector<std::string>& lines() const { return lines_; }
  bool contains(std::string_view needle) const { return count(needle) > 0; }
  int count(std::string_view needle) const {
    int n = 0;
    for (const auto& l : lines_) {
      n += l.find(needle) != std::string::npos ? 1 : 0;
    }
    return n;
  }
  // Every line so far, one per line, for SCOPED_TRACE.
  std::string text() const {
    std::string all;
    for (const auto& l : lines_) {
      all += l + "\n";
    }
    return all;
  }

 private:
  Process& process_;
  std::vector<std::string> lines_;
};

}  // namespace kestrel::test
