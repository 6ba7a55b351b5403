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

namespace kestrel {

class Dispatcher {
 public:
  // services: default_services() for the real installer, fakes in tests.
  Dispatcher(AppHandle& app, AppServices services);
  // Posts the statistics records still queued, then ends their task.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // False for "log", "write_extra_app_info" and "post_state_to_tracer", which run on the
  // delivering thread: the trace window follows the page's reports in the order they were sent.
  // post_state_to_tracer only logs and navigates there; its statistics record goes to a task of
  // the dispatcher's own, one post at a time, so the delivering thread never waits for the network.
  static bool is_async(std::string_view command);

  // Returns once every statistics record handed over so far has been posted (or has failed).
  void wait_for_statistics();

  // Runs the command to its end. Unknown commands fail with "command X not found"; a missing or
  // mistyped argument fails with a text naming the key and the command. "quit_app" does not
  // return in the installer: it ends the process through AppHandle::exit.
  Result<nlohmann::json> call(std::string_view command, const nlohmann::json& args);

  // RUNNING_INSTALL: true while an installation started by "install" runs, in any dispatcher of
  // the process.
  static bool install_running();

 private:
  Result<nlohmann::json> init(const nlohmann::json& args);
  Result<nlohmann::json> install(const nlohmann::json& args);
  Result<nlohmann::json> post_state_to_tracer(const nlohmann::json& args);
  Result<nlohmann::json> quit_app();
  Result<nlohmann::json> set_proxy_credentials(const nlohmann::json& args);
  std::filesystem::path home_path() const;
  // Where "{name}.app" goes when the page keeps the offered folder.
  std::filesystem::path default_bundle(std::string_view name) const;
  // Records the folder and makes the Desktop shortcut after a successful run.
  void finish_placement(const InstallRequest& request, const std::filesystem::path& bundle);

  class StatisticsPoster;

  AppHandle& app_;
  AppServices services_;
  // Last: its task ends before the services it calls go away.
  std::unique_ptr<StatisticsPoster> poster_;
};

// The script that points a window at `url`: window.location.replace("...") with the url as a JSON
// string literal, U+2028 and U+2029 escaped too, so no url can end the literal and run script.
std::string navigate_script(std::string_view url);

// The statistics type of a page state ("Startup" -> "startup"), or nothing for any other text.
std::optional<std::string_view> statistics_type(std::string_view state);

}  // namespace kestrel
