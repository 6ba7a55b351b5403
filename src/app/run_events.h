// The news of one installation run, for whoever started it: the page (as events) or silent mode
// (as values).
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "app/waiting.h"
#include "core/app_handle.h"
#include "install/events.h"

namespace kestrel {

// What one installation run tells whoever started it. The page hears it as the events
// install_state_changed, install_waiting and install_finished (PageEvents); silent mode reads it
// as values.
class RunEvents {
 public:
  virtual ~RunEvents() = default;
  // Where the engine emits install_state_changed: the engine speaks to the page's AppHandle.
  virtual AppHandle& engine_handle() = 0;
  // The run has been waiting on a silent host (its name), or bytes flow again (nothing).
  virtual void waiting(const std::optional<std::string>& host) = 0;
  // The run found its release already installed and intact, and changed nothing; told before
  // finished.
  virtual void already_installed(const std::string& release) { (void)release; }
  // Once per started run, before the installed application is opened.
  virtual void finished(const InstallResult& result) = 0;
};

// The key install_finished gains, true, after a successful run that found everything installed
// (the success view then offers a reinstall); absent otherwise.
inline constexpr std::string_view kAlreadyInstalledKey = "already_installed";

// The page's view of a run: every event goes to the windows through `app`.
class PageEvents final : public RunEvents {
 public:
  explicit PageEvents(AppHandle& app) : app_(app) {}
  AppHandle& engine_handle() override { return app_; }
  void waiting(const std::optional<std::string>& host) override {
    app_.emit(kWaitingEvent, waiting_payload(host));
  }
  void already_installed(const std::string&) override { up_to_date_ = true; }
  void finished(const InstallResult& result) override {
    nlohmann::ordered_json payload = to_json(result);
    if (up_to_date_.exchange(false) && !result.error) {
      payload[std::string(kAlreadyInstalledKey)] = true;
    }
    app_.emit(kInstallFinished, payload);
  }

 private:
  AppHandle& app_;
  std::atomic<bool> up_to_date_{false};
};

}  // namespace kestrel
