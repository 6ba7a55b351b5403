// What the commands reach outside the app, as four small services: the installation engine, the
// reports to the maker's servers, the records beside the installed application, and the places
// on this machine. The commands hold them as AppServices, a struct of references; the installer
// builds the real ones once (ProductServices) and tests hand in fakes of any of them.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli.h"
#include "app/run_events.h"
#include "core/app_handle.h"
#include "core/error.h"
#include "core/settings.h"
#include "install/app_info.h"
#include "install/install.h"
#include "kestrel/product_config.h"
#include "report/bug_report.h"

namespace kestrel {

// The installation engine and what follows a successful run.
class InstallEngine {
 public:
  virtual ~InstallEngine() = default;
  // Runs one installation of `info` to its end. `stop` is the stop request of this run
  // (InstallService::cancel); an engine that reads it ends the run with kind cancelled.
  virtual Result<void> run(const AppInfo& info, RunEvents& events, std::stop_token stop) = 0;
  // Starts the installed application and waits for the opener to exit; failures are only logged.
  virtual void open_app(const std::filesystem::path& bundle) = 0;
};

// One statistics record as post_state_to_tracer hands it on.
struct StatisticsRecord {
  std::string type;  // "startup", "parse", ...
  std::string app_id;
  std::string device_id;
  std::string business;
  std::string detail;  // without address credentials, the home folder written as "~"
};

// The statistics and the error report. Best effort: none of these fails its caller.
class Reports {
 public:
  virtual ~Reports() = default;
  virtual void post_statistics(const StatisticsRecord& record) = 0;
  // Fetches the bug-report configuration and fills the slot with its upload address; an address
  // that cannot be had leaves the slot empty, which the failure path reads as "no report". Runs
  // on a task of its own, which install abandons (its requests cut) when the call ends.
  virtual void fetch_bug_report_address(const std::string& app_id, const std::string& version,
                                        const std::shared_ptr<ReportAddress>& slot) = 0;
  // The failure path: tries the slot's lock without waiting and uploads the log when it holds an
  // address.
  virtual void report_failure(ReportAddress& slot, std::string_view app_id, std::string_view name,
                              std::string_view version) = 0;
  // The report that would be uploaded now for `app_id`, exactly as it would go, with nothing
  // logged; nothing when error reports are off (no bug-report host) or there is no log to send.
  virtual std::optional<ErrorReport> prepare_error_report(std::string_view app_id,
                                                          std::string_view name,
                                                          std::string_view version) = 0;
};

// What the installer keeps beside the installed application, in the product data directory.
class Records {
 public:
  virtual ~Records() = default;
  // As its page command: the record is extra and the run has succeeded already.
  virtual void write_extra_app_info(std::string_view name, std::string_view info) = 0;
  // The bundle an earlier run recorded for `name`, when the record is sound.
  virtual std::optional<std::filesystem::path> recorded_bundle(std::string_view name) = 0;
  virtual Result<void> record_bundle(std::string_view name,
                                     const std::filesystem::path& bundle) = 0;
};

// Where things are on this machine.
class Places {
 public:
  virtual ~Places() = default;
  virtual std::string machine_id() = 0;
  virtual bool is_dir_writable(const std::filesystem::path& dir) = 0;
  virtual std::filesystem::path home() = 0;
  // The product data directory of `name` (nothing created), or nothing when it is unknown (an
  // absence the callers fall back from, not an error).
  virtual std::optional<std::filesystem::path> product_data_dir(std::string_view name) = 0;
  // The log file, which init hands to the page and silent mode names after a failure.
  virtual std::filesystem::path log_file() = 0;
};

struct AppServices {
  InstallEngine& install;
  Reports& report;
  Records& records;
  Places& places;
};

// What start-up resolved once from the command line, the environment and the product.
struct StartUp {
  // The process arguments, program name first, for init's "args: " log line.
  std::vector<std::string> args;
  // The value of the first "--source", which init reports to the page.
  std::optional<std::string> source;
  // The installer's own version, sent with the bug-report requests.
  std::string version;
  // The feed address that replaces the page's in every install (feed_url_override), or nothing.
  std::optional<std::string> feed_url;
  // The release channel: its feed file is "{channel}-mac.yml".
  std::string channel{product::kChannel};
  // How long quit_app waits between closing the window and ending the process.
  std::chrono::milliseconds quit_delay{1500};
  // Where the window's runs write their result (--result-json, or the policy's resultPath).
  std::optional<std::filesystem::path> result_path;
  // The folder every run installs into whatever the page chose (--install-dir, or the managed
  // policy's installDir): an administrator's choice is not the user's to change.
  std::optional<std::filesystem::path> install_dir;
};

// The built-in feed's address for `channel`: its "latest-mac.yml" becomes "{channel}-mac.yml".
std::string channel_feed_url(std::string url, std::string_view channel);

// Resolves the feed address override (which logs how it was found; a channel other than "latest"
// without one reads the built-in feed's "{channel}-mac.yml") and takes the rest from the command
// line and the settings.
StartUp resolve_start_up(const CliOptions& options, const Settings& settings);

// The real services.

class ProductPlaces final : public Places {
 public:
  std::string machine_id() override;
  bool is_dir_writable(const std::filesystem::path& dir) override;
  std::filesystem::path home() override;
  std::optional<std::filesystem::path> product_data_dir(std::string_view name) override;
  std::filesystem::path log_file() override;
};

// The record files in the product data directory that `places` names.
class ProductRecords final : public Records {
 public:
  explicit ProductRecords(Places& places) : places_(places) {}
  void write_extra_app_info(std::string_view name, std::string_view info) override;
  std::optional<std::filesystem::path> recorded_bundle(std::string_view name) override;
  Result<void> record_bundle(std::string_view name, const std::filesystem::path& bundle) override;

 private:
  Places& places_;
};

// The statistics and bug-report servers of `settings`.
class ProductReports final : public Reports {
 public:
  explicit ProductReports(Settings settings) : settings_(std::move(settings)) {}
  void post_statistics(const StatisticsRecord& record) override;
  void fetch_bug_report_address(const std::string& app_id, const std::string& version,
                                const std::shared_ptr<ReportAddress>& slot) override;
  void report_failure(ReportAddress& slot, std::string_view app_id, std::string_view name,
                      std::string_view version) override;
  std::optional<ErrorReport> prepare_error_report(std::string_view app_id, std::string_view name,
                                                  std::string_view version) override;

 private:
  Settings settings_;
};

// What the administrator chose for every run of this process (policy and command line).
struct RunChoices {
  bool launch = true;      // open the application after a successful install
  bool reinstall = false;  // run in full even when the release is already installed
};

// run_install with `settings` and `tools`, and the system's opener.
class ProductInstall final : public InstallEngine {
 public:
  ProductInstall(Settings settings, InstallTools tools, RunChoices choices = {})
      : settings_(std::move(settings)), tools_(std::move(tools)), choices_(choices) {}
  Result<void> run(const AppInfo& info, RunEvents& events, std::stop_token stop) override;
  // Not at all when the choices say so (logged).
  void open_app(const std::filesystem::path& bundle) override;

 private:
  Settings settings_;
  InstallTools tools_;
  RunChoices choices_;
};

// The four real services for `settings`, built once at start-up and kept for the process.
class ProductServices {
 public:
  explicit ProductServices(const Settings& settings, RunChoices choices = {});
  ProductServices(const ProductServices&) = delete;
  ProductServices& operator=(const ProductServices&) = delete;

  AppServices services() { return {install_, reports_, records_, places_}; }

 private:
  ProductPlaces places_;
  ProductRecords records_{places_};
  ProductReports reports_;
  ProductInstall install_;
};

}  // namespace kestrel
