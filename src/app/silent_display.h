// What silent mode shows on the terminal: the progress line, the bar that keeps log lines above
// it, and after a failure a sentence that says what happened and what to do, with an exit code
// per family of failures. Everything that came from outside (feed roles, addresses, causes) goes
// through terminal_safe first.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"

namespace kestrel {

// "512.00 KB/s", "1.25 MB/s": the page's average speed over the attempt.
std::string format_speed(double bytes, double seconds);

// One progress line: "[#####---------------]  25.0%  1.25 MB/s  Downloading...".
std::string render_progress(std::optional<double> percent, const std::string& speed,
                            const std::string& step, int bar_width = 30);

// `text` with nothing a terminal would act on: invalid UTF-8 replaced, then escape_control's
// escapes for controls, separators and bidirectional overrides ("\n", "\x1b", "\u202e"), and
// the userinfo of every address removed.
std::string terminal_safe(std::string_view text);

// "1.5 GB", "350 MB", "12 KB": a size as the Finder writes it (powers of 1000).
std::string format_size(std::uint64_t bytes);

// A failed run as the terminal tells it.
struct FailureReport {
  std::string message;
  ErrorKind kind = ErrorKind::internal;
  std::string detail;
  std::optional<std::string> host;
  std::optional<std::string> issuer;
  std::optional<std::uint64_t> required_bytes;
  std::optional<int> status;
  std::optional<TlsProblem> tls_problem;
  std::optional<std::string> proxy_variable;
};

// A failed run's error as install_finished describes it: the detail and the host without
// address credentials.
FailureReport failure_report(const Error& error);

// The kind named by to_string, or internal for any other text.
ErrorKind error_kind_from_name(std::string_view name);

// What happened and what to do, in one or two short sentences ("There is not enough free space on
// this Mac. Free at least 1.5 GB and run the installer again."). `product` names the application.
std::string failure_sentence(const FailureReport& failure, std::string_view product);

// The lines written to standard error after a failure: "installation failed: {message}", the
// sentence, "cause: {detail}" when there is one and "log: {path}" when the log is known.
std::string failure_text(const FailureReport& failure, std::string_view product,
                         std::string_view log_path);

// The exit code of an interrupted run (kind cancelled).
inline constexpr int kExitCancelled = 7;

// 1 internal, 3 network, timeout, tls, proxy and http, 4 disk_full and permission, 5 checksum,
// signature, archive, size and feed, 6 busy and app_running, 7 cancelled. (2 is a wrong argument.)
int exit_code_for(ErrorKind kind);

// The "Exit status:" paragraph of --help, one line per code.
std::string exit_code_help();

// Log lines go to standard output too. On a terminal they are routed through a pipe and written
// above the bar, so the bar stays on the last line instead of being torn apart by them.
class TerminalBar {
 public:
  explicit TerminalBar(std::FILE* out);
  ~TerminalBar();
  TerminalBar(const TerminalBar&) = delete;
  TerminalBar& operator=(const TerminalBar&) = delete;

  void show(const std::string& line);
  // Leaves the last bar on its own line and gives standard output back.
  void stop();

 private:
  void pump(int in);
  void write_all(const std::string& text);

  std::FILE* out_;
  int out_fd_ = -1;
  int term_fd_ = -1;
  std::mutex mutex_;
  std::string bar_;
  std::thread reader_;
};

}  // namespace kestrel
