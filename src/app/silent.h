// Silent mode: one installation without a window, for unattended deployment and for the
// end-to-end tests. It drives the same commands and events the page does: log, init, the state
// reports through post_state_to_tracer, install, then install_finished decides the outcome.
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/cli.h"
#include "app/silent_display.h"
#include "app/silent_reporter.h"
#include "core/app_handle.h"
#include "core/channel.h"
#include "core/settings.h"

namespace kestrel {

// The configuration of this build's page.
PageConfig page_config();

// The AppHandle of silent mode: events are queued for the driver, which reads them in order on
// its own thread; there are no windows, so eval and close_window do nothing, and exit is only
// logged: the driver ends the process.
class SilentHandle : public AppHandle {
 public:
  using Event = std::pair<std::string, nlohmann::ordered_json>;

  SilentHandle();

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  void eval(std::string_view window_label, const std::string& script) override;
  void close_window(std::string_view window_label) override;
  void exit(int code) override;

  // The next event, waiting at most `timeout`; nothing when none came.
  std::optional<Event> next_event(std::chrono::milliseconds timeout);

 private:
  explicit SilentHandle(std::pair<Sender<Event>, Receiver<Event>> channel);

  Sender<Event> events_in_;
  Receiver<Event> events_out_;
};

// Runs one installation with the real installer and returns the exit code: 0 on success,
// exit_code_for(the failure's kind) with failure_text on standard error.
int run_silent(const CliOptions& options, const Settings& settings);

}  // namespace kestrel

namespace kestrel {

class Dispatcher;

struct SilentOutput {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  bool terminal = false;  // draw a bar in place; plain lines otherwise
};

// The page's flow over a dispatcher: returns 0 on success, or exit_code_for(kind) after writing
// failure_text to `err`.
int drive_installation(Dispatcher& dispatcher, SilentHandle& handle, const PageConfig& page,
                       const SilentOutput& output);

}  // namespace kestrel
