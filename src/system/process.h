// Runs another program directly from an argv vector: no shell ever sees the arguments. Standard
// input is /dev/null; standard output and standard error are captured whole. The call ends when
// the program does: a program it started and left running (an application an opener launched)
// is not waited for, even while it holds the output pipes open.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/utf8.h"  // utf8_lossy for process output

namespace kestrel {

struct ProcessOutput {
  int exit_code = -1;      // valid when the program exited; -1 otherwise
  int term_signal = 0;     // the signal that ended it, 0 when it exited
  bool timed_out = false;  // killed because ProcessOptions::timeout passed
  std::string out;         // raw bytes of standard output
  std::string err;         // raw bytes of standard error
  bool stopped = false;    // killed because ProcessOptions::stop was requested

  bool success() const { return term_signal == 0 && exit_code == 0 && !timed_out && !stopped; }
};

struct ProcessOptions {
  std::optional<std::filesystem::path> working_dir;
  // Killed (SIGKILL) after this long; no limit when absent.
  std::optional<std::chrono::milliseconds> timeout;
  // The child's standard input: this descriptor (the read end of a pipe that another thread
  // feeds, say), or /dev/null when negative. run_process closes it once the child is started.
  int stdin_fd = -1;
  // Once requested (also before the start), the child is killed (SIGKILL) and the output marked
  // stopped: a cancelled run does not wait for a long unpacking to end.
  std::stop_token stop;
};

// argv[0] is looked up in PATH when it has no slash. Fails only when the program cannot be
// started (not found, not executable, no resources); the error text is the system's reason.
// A program that starts and then fails is a success of this call with its exit status.
Result<ProcessOutput> run_process(std::span<const std::string> argv,
                                  const ProcessOptions& options = {});

// A readable rendering of an argv for log lines: words joined by spaces, a word that holds
// space, quote, backslash or shell syntax shown in single quotes (' inside as '\''). For
// reading only; nothing ever executes it.
std::string render_argv(std::span<const std::string> argv);

// The place where code that starts programs can be redirected in tests.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual Result<ProcessOutput> run(std::span<const std::string> argv,
                                    const ProcessOptions& options) = 0;
};

// The runner that calls run_process.
ProcessRunner& system_process_runner();

}  // namespace kestrel
