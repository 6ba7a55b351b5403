#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace kestrel::feed_tool {

// Whether the installer's log lines are also shown on standard error (--verbose). They always
// reach the tool's log file when it could be opened.
inline bool& log_lines_on_stderr() {
  static bool on = false;
  return on;
}

// The log writes to standard output as well as to its file; the tool keeps standard output for
// its result, so descriptor 1 points at standard error (--verbose) or at /dev/null while the work
// runs.
class StdoutAside {
 public:
  StdoutAside() {
    std::fflush(stdout);
    const int target = log_lines_on_stderr() ? 2 : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (target < 0)
      return;
    saved_ = ::dup(1);
    if (saved_ >= 0)
      ::dup2(target, 1);
    if (target != 2)
      ::close(target);
  }
  ~StdoutAside() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      ::dup2(saved_, 1);
      ::close(saved_);
    }
  }
  StdoutAside(const StdoutAside&) = delete;
  StdoutAside& operator=(const StdoutAside&) = delete;

 private:
  int saved_ = -1;
};

template <class F>
auto with_logs_on_stderr(F&& fn) -> decltype(fn()) {
  StdoutAside aside;
  return fn();
}

}  // namespace kestrel::feed_tool
