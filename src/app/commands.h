// The page's commands as typed operations. The dispatcher decodes a page call into one of them;
// silent mode, which plays the page's part, calls them directly. The installer builds one for the
// process: it holds RUNNING_INSTALL (in its InstallService) and the statistics task.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/install_service.h"
#include "app/run_events.h"
#include "app/services.h"
#include "app/state_reports.h"
#include "core/app_handle.h"
#include "core/error.h"
#include "system/process.h"

namespace kestrel {

// What init answers the page.
struct InitAnswer {
  std::string install_dir;  // the bundle path the setup view offers
  std::string device_id;
  std::string trace_url;  // TRACE_URL when it is an http(s) address, else empty
  std::string log_path;
  std::optional<std::string> source;  // the first --source's value
  // The application archive's address, once a run of this process has read it from the feed.
  std::optional<std::string> app_url = std::nullopt;
};

// {"installDir":..,"deviceId":..,"env":{"traceURL":..},"logPath":..[,"source":..][,"appUrl":..]},
// compact.
std::string to_json_text(const InitAnswer& answer);

// The address open_url hands to the browser: `url` serialised, when it is an absolute http or
// https address with a host and without credentials, in valid text without spaces or control
// characters. Anything else (file:, javascript:, a user name or password, a line break) fails
// with a text that says why; the page's input never reaches a command line unchecked.
Result<std::string> web_address_to_open(std::string_view url);

// What the error's Details show of the error report: the one uploaded for the last failed run, or
// the one that would be; off when nothing failed yet or error reports are off.
struct ReportPreview {
  bool off = true;
  bool sent = false;
  std::string text;       // the redacted log text inside the report, never the raw log
  std::string sha256;     // of the request body, lowercase hexadecimal
  std::size_t bytes = 0;  // the request body's size
};

class Commands {
 public:
  // `app`, the services and `opener` (which starts the browser for open_url) outlive the
  // commands.
  Commands(AppHandle& app, AppServices services, StartUp start,
           ProcessRunner& opener = system_process_runner());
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
  // The page's Cancel and Pause: the run in progress stops and ends with install_finished kind
  // cancelled (InstallService::cancel); with none, nothing happens.
  void cancel_install();
  // The error report of the last failed run for its Details: the one uploaded, else the one that
  // would be uploaded now.
  ReportPreview error_report_preview();
  // Opens an address the page names (Download manually) with the system's opener, once
  // web_address_to_open has accepted it. Fails with why it refused the address, or why the
  // opener did not start or failed.
  Result<void> open_url(std::string_view url);
  // Closes the installer window, waits the quit delay, posts the statistics still queued, then
  // ends the process through AppHandle::exit (which does not return in the installer).
  void quit();
  void wait_for_statistics() { reports_.wait_for_statistics(); }
  bool install_running() const { return install_.running(); }

 private:
  AppHandle& app_;
  AppServices services_;
  StartUp start_;
  ProcessRunner& opener_;
  PageEvents page_events_;
  InstallService install_;
  StateReports reports_;  // last: it posts what is queued before the rest goes
};

}  // namespace kestrel
