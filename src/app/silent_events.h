// Silent mode's side of a run: the AppHandle and RunEvents that turn the run's events into values
// the driver reads in order.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/run_events.h"
#include "core/app_handle.h"
#include "core/channel.h"
#include "install/events.h"

namespace kestrel {

// The run has been waiting on a silent host (its name), or bytes flow again (nothing).
struct RunWaiting {
  std::optional<std::string> host;
};

// The install call has returned: after the run's end when it ran one, alone when it did not.
struct CallReturned {};

// One event of a run as silent mode reads it: a state change, a waiting notice, the end, the
// install call's return.
using SilentEvent = std::variant<InstallStatePayload, RunWaiting, InstallResult, CallReturned>;

// The install_state_changed payload the engine emitted, or nothing for one that is not (an
// unknown state name, a key of the wrong type).
std::optional<InstallStatePayload> read_state_payload(const nlohmann::ordered_json& payload);

// The AppHandle and the RunEvents of silent mode: the run's events are queued as values for the
// driver, which reads them in order on its own thread. There are no windows, so eval and
// close_window do nothing, and exit is only logged: the driver ends the process.
class SilentHandle final : public AppHandle, public RunEvents {
 public:
  SilentHandle();

  // install_state_changed is queued as its payload; no other event has a reader here.
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  void eval(std::string_view window_label, const std::string& script) override;
  void close_window(std::string_view window_label) override;
  void exit(int code) override;

  AppHandle& engine_handle() override { return *this; }
  void waiting(const std::optional<std::string>& host) override;
  void finished(const InstallResult& result) override;
  void already_installed(const std::string& release) override;

  // Queues CallReturned: the driver, waiting for the run's end, hears at once of a call that
  // ended without one.
  void call_returned();

  // The release a run found installed and intact, when the last run did.
  std::optional<std::string> found_installed() const;

  // The next event, waiting at most `timeout`; nothing when none came.
  std::optional<SilentEvent> next_event(std::chrono::milliseconds timeout);

 private:
  explicit SilentHandle(std::pair<Sender<SilentEvent>, Receiver<SilentEvent>> channel);
  void queue(SilentEvent event);

  Sender<SilentEvent> events_in_;
  Receiver<SilentEvent> events_out_;
  mutable std::mutex mutex_;
  std::optional<std::string> found_installed_;
};

}  // namespace kestrel
