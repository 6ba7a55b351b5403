#pragma once

#include <unistd.h>

#include <cstdio>

namespace kestrel::feed_tool {

// The log writes to standard output before log::init(); the tool keeps standard output for its
// result, so descriptor 1 points at standard error while the work runs.
class StdoutToStderr {
 public:
  StdoutToStderr() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    if (saved_ >= 0)
      ::dup2(2, 1);
  }
  ~StdoutToStderr() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      ::dup2(saved_, 1);
      ::close(saved_);
    }
  }
  StdoutToStderr(const StdoutToStderr&) = delete;
  StdoutToStderr& operator=(const StdoutToStderr&) = delete;

 private:
  int saved_ = -1;
};

template <class F>
auto with_logs_on_stderr(F&& fn) -> decltype(fn()) {
  StdoutToStderr redirect;
  return fn();
}

}  // namespace kestrel::feed_tool
