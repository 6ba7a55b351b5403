// The page's commands as typed operations. The dispatcher decodes a page call into one of them;
// silent mode, which plays the page's part, calls them directly. The installer builds one for the
// process: it holds RUNNING_INSTALL (in its InstallService) and the statistics task.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/install_service.h"
#include "app/run_events.h"
#include "app/services.h"
#include "app/state_reports.h"
#include "core/app_handle.h"

namespace kestrel {

// What init answers the page.
struct InitAnswer {
  std::string install_dir;  // the bundle path the setup view offers
  std::string device_id;
  std::string trace_url;  // TRACE_URL when it is an http(s) address, else empty
  std::string log_path;
  std::optional<std::string> source;  // the first --source's value
};

// {"installDir":..,"deviceId":..,"env":{"traceURL":..},"logPath":..[,"source":..]}, compact.
std::string to_json_text(const InitAnswer& answer);

class Commands {
 public:
  // `app` and the services outlive the commands.
  Commands(AppHandle& app, AppServices services, StartUp start);
  Commands(const Commands&) = delete;
  Commands& operator=(const Commands&) = delete;

  // One Info line with the page's own message.
  void log(std::string_view message);
  // The answer for the product `name`, after the lines "args: [...]" and "start init installer
  // app, {source as JSON}, {env as JSON}".
  InitAnswer init(std::string_view name);
  bool check_install_dir(const std::filesystem::path& dir);
  // The page's install: the page hears the run through its events (install_finished included).
  InstallOutcome install(InstallRequest request);
  // The service behind install, for callers with events of their own.
  InstallService& installs() { return install_; }
  void post_state(const StateReport& report) { reports_.report(report); }
  void write_extra_app_info(std::string_view name, std::string_view info);
  // The page's answer to a proxy's 407: kept in memory for the next requests to that proxy (the
  // page retries the installation), never logged with the user name or password.
  void set_proxy_credentials(const std::string& proxy, std::string user, std::string password);
  // Closes the installer window, waits the quit delay, posts the statistics still queued, then
  // ends the process through AppHandle::exit (which does not return in the installer).
  void quit();
  void wait_for_statistics() { reports_.wait_for_statistics(); }
  bool install_running() const { return install_.running(); }

 private:
  AppHandle& app_;
  AppServices services_;
  StartUp start_;
  PageEvents page_events_;
  InstallService install_;
  StateReports reports_;  // last: it posts what is queued before the rest goes
};

}  // namespace kestrel
