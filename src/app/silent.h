// Silent mode: one installation without a window, for unattended deployment and for the
// end-to-end tests. It drives the same commands and events the page does: log, init, the state
// reports through post_state_to_tracer, install, then install_finished decides the outcome.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/cli.h"
#include "core/app_handle.h"
#include "core/settings.h"

namespace kestrel {

// The page's product configuration, as compiled into the page.
struct PageConfig {
  std::string name;
  std::string app_id;
  std::string company;
  std::string business;
  std::string product;  // the page's "app"
  std::string brand;
  std::string feed_url;
};

// The configuration of this build's page.
PageConfig page_config();

// The AppHandle of silent mode: events are queued for the driver; there are no windows, so eval
// and close_window do nothing, and exit is recorded rather than done.
class SilentHandle : public AppHandle {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  void eval(std::string_view window_label, const std::string& script) override;
  void close_window(std::string_view window_label) override;
  void exit(int code) override;

  // The next event, waiting at most `timeout`; nothing when none came.
  std::optional<std::pair<std::string, nlohmann::ordered_json>> next_event(
      std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::pair<std::string, nlohmann::ordered_json>> events_;
};

// Runs one installation with the real installer and returns the exit code: 0 on success, 1 with
// the failure's text on standard error.
int run_silent(const CliOptions& options, const Settings& settings);

}  // namespace kestrel

namespace kestrel {

class Dispatcher;

// "512.00 KB/s", "1.25 MB/s": the page's average speed over the attempt.
std::string format_speed(double bytes, double seconds);

// One progress line: "[#####---------------]  25.0%  1.25 MB/s  Downloading...".
std::string render_progress(std::optional<double> percent, const std::string& speed,
                            const std::string& step, int bar_width = 30);

struct SilentOutput {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  bool terminal = false;  // draw a bar in place; plain lines otherwise
};

// The page's flow over a dispatcher: returns 0 on success, 1 after writing the failure to `err`.
int drive_installation(Dispatcher& dispatcher, SilentHandle& handle, const PageConfig& page,
                       const SilentOutput& output);

}  // namespace kestrel
