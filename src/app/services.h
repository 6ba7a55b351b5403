// What the commands reach in the rest of the installer, gathered in one struct so that the
// dispatcher can be tested with fakes. default_services() wires the real modules.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli.h"
#include "core/app_handle.h"
#include "core/error.h"
#include "core/settings.h"
#include "report/bug_report.h"

namespace kestrel {

// The product description of one run, copied from the `install` arguments (feed_url possibly
// replaced by the override).
struct InstallRequest {
  std::string business;
  std::string product;
  std::string name;
  std::string app_id;
  std::string brand;
  std::string feed_url;
  std::string install_dir;  // as the page sent it; empty: the default that init offered
  bool create_shortcut = false;
  // The folder that receives "{name}.app", resolved by the command from install_dir or the
  // recorded one; absent: "{home}/Applications". Becomes AppInfo::install_dir.
  std::optional<std::filesystem::path> target_dir;
};

// RUNNING_INSTALL: at most one installation at a time among the dispatchers built with the same
// services (the installer builds one). install claims it and releases it once its run has ended.
class RunningInstall {
 public:
  // False, claiming nothing, while a run holds it.
  bool try_claim() {
    bool expected = false;
    return held_.compare_exchange_strong(expected, true);
  }
  void release() { held_.store(false); }
  bool held() const { return held_.load(); }

 private:
  std::atomic<bool> held_{false};
};

struct AppServices {
  // The process arguments, program name first, for init's "args: " log line.
  std::vector<std::string> args;
  // The value of the first "--source", which init reports to the page.
  std::optional<std::string> source;
  // The installer's own version, sent with the bug-report requests.
  std::string version;

  std::function<std::string()> machine_id;
  std::function<bool(const std::filesystem::path&)> is_dir_writable;
  std::function<std::filesystem::path()> home_path;
  // The product data directory of `name` (nothing created), or nothing when it is unknown (an
  // absence the callers fall back from, not an error).
  std::function<std::optional<std::filesystem::path>(std::string_view name)> product_data_dir;
  // The log file, which init hands to the page and silent mode names after a failure.
  std::function<std::filesystem::path()> log_path;
  // The feed address that replaces the page's, or nothing when none is set (not an error).
  std::function<std::optional<std::string>()> feed_url_override;
  std::function<Result<void>(const InstallRequest&, AppHandle&)> run_install;
  // Posts one statistics record; best effort, reports nothing.
  std::function<void(std::string_view type, std::string_view app_id, std::string_view device_id,
                     std::string_view business, std::string_view detail)>
      post_statistics;
  // Fetches the bug-report configuration and fills the slot with its upload address (run on a
  // task of its own by install); an address that cannot be had leaves the slot empty, which the
  // failure path reads as "no report".
  std::function<void(std::string app_id, std::string version,
                     const std::shared_ptr<ReportAddress>& slot)>
      fetch_bug_report_address;
  // The failure path: tries the slot's lock without waiting and uploads the log when it holds an
  // address.
  std::function<void(ReportAddress& slot, std::string_view app_id, std::string_view name,
                     std::string_view version)>
      report_failure;
  // Best effort, as its page command: the record is extra and the run has succeeded already.
  std::function<void(std::string_view name, std::string_view info)> write_extra_app_info;
  // Starts the installed application and waits for the opener to exit; failures are ignored.
  std::function<void(const std::filesystem::path& app)> open_app;
  // How long quit_app waits between closing the window and ending the process.
  std::chrono::milliseconds quit_delay{1500};
  // Shared by every copy of these services, so no two of their dispatchers install at once.
  std::shared_ptr<RunningInstall> running_install = std::make_shared<RunningInstall>();
};

// The real installer behind every service, for the command line and settings start-up built.
AppServices default_services(const CliOptions& options, const Settings& settings);

}  // namespace kestrel
