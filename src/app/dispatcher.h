// The command surface the page reaches: a command name and a JSON object of named arguments in,
// one JSON answer or an error text out. It knows no window: the shell (or silent mode) delivers
// calls and runs every command for which is_async() is true off its own thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/services.h"
#include "core/app_handle.h"
#include "core/error.h"
#include "core/serial_worker.h"

namespace kestrel {

class Dispatcher {
 public:
  // services: default_services() for the real installer, fakes in tests.
  Dispatcher(AppHandle& app, AppServices services);
  // Posts the statistics records still queued (waiting as wait_for_statistics does), then ends
  // their task.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // False for "log", "write_extra_app_info" and "post_state_to_tracer", which run on the
  // delivering thread: the trace window follows the page's reports in the order they were sent.
  // post_state_to_tracer only logs and navigates there; its statistics record goes to a task of
  // the dispatcher's own, one post at a time, so the delivering thread never waits for the network.
  static bool is_async(std::string_view command);

  // Returns once every statistics record handed over so far has been posted (or has failed), but
  // waits at most 2 s: a statistics server that does not answer must not keep a finished installer
  // running. Past that, the records left are dropped (logged) and the post in flight is ended.
  void wait_for_statistics();

  // Runs the command to its end. Unknown commands fail with "command X not found"; a missing or
  // mistyped argument fails with a text naming the key and the command. "quit_app" does not
  // return in the installer: it ends the process through AppHandle::exit.
  Result<nlohmann::json> call(std::string_view command, const nlohmann::json& args);

  // RUNNING_INSTALL: true while an installation started by "install" runs, in this dispatcher or
  // any other built with the same services.
  bool install_running() const;

 private:
  Result<nlohmann::json> init(const nlohmann::json& args);
  Result<nlohmann::json> install(const nlohmann::json& args);
  Result<nlohmann::json> post_state_to_tracer(const nlohmann::json& args);
  // Hands one record to the statistics task; the delivering thread never waits for the network.
  void post_statistics(std::string type, const std::string& app_id, const std::string& device_id,
                       const std::string& business, const std::string& detail);
  Result<nlohmann::json> quit_app();
  Result<nlohmann::json> set_proxy_credentials(const nlohmann::json& args);
  // Installs into the folder the request names; the bundle "{name}.app" that the run made.
  Result<std::filesystem::path> run_in_place(InstallRequest& request);
  // Logs and reports a failed run, then tells the page.
  void fail_run(const Error& error, const InstallRequest& request, ReportAddress& slot);
  std::filesystem::path home_path() const;
  // Where "{name}.app" goes when the page keeps the offered folder.
  std::filesystem::path default_bundle(std::string_view name) const;
  // Records the folder and makes the Desktop shortcut after a successful run.
  void finish_placement(const InstallRequest& request, const std::filesystem::path& bundle);

  AppHandle& app_;
  AppServices services_;
  // The statistics posts, one at a time on one task, so they never pile up as threads and none
  // outlives the dispatcher. The records do not depend on each other's order; the queue just
  // keeps them as they came. Last: its task ends before the services it calls go away.
  SerialWorker statistics_;
};

// The script that points a window at `url`: window.location.replace("...") with the url as a JSON
// string literal, U+2028 and U+2029 escaped too, so no url can end the literal and run script.
std::string navigate_script(std::string_view url);

// The statistics type of a page state ("Startup" -> "startup"), or nothing for any other text.
std::optional<std::string_view> statistics_type(std::string_view state);

}  // namespace kestrel
