/*
 * Works out what a run starts from, and connects the Product classes to the free functions that do
 * the system, install and report work. Most methods only pass on the stored settings and adapt
 * types, turning a missing directory or report into an empty optional. ProductInstall does more:
 * it gives each run its own context for waiting and cancelling, and applies the run's choices on
 * reinstalling and launching.
 */
#include "app/services.h"

#include "kestrel/product_config.h"

#include <utility>

#include "core/log.h"
#include "core/run.h"
#include "core/settings.h"
#include "system/paths.h"
#include "system/platform.h"
#include "system/process.h"

#include "app/feed_location.h"
#include "app/install_location.h"
#include "app/page_config.h"
#include "install/install.h"
#include "install/records.h"
#include "report/bug_report.h"
#include "report/statistics.h"

namespace kestrel {

// Swaps only the file name at the end: "feed/latest-mac.yml" with channel "beta" becomes
// "feed/beta-mac.yml". An address that ends differently comes back unchanged.
std::string channel_feed_url(std::string url, std::string_view channel) {
  constexpr std::string_view kLatest = "latest-mac.yml";
  if (url.ends_with(kLatest)) {
    url.replace(url.size() - kLatest.size(), kLatest.size(), std::string(channel) + "-mac.yml");
  }
  return url;
}

StartUp resolve_start_up(const CliOptions& options, const Settings& settings) {
  StartUp start;
  start.args = options.args;
  start.source = options.source;
  start.version = settings.version;
  start.channel = options.channel.value_or(std::string(product::kChannel));
  if (options.result_json) {
    // Made absolute against the current working directory at this moment, so a later change of
    // directory does not move the file.
    start.result_path = std::filesystem::absolute(*options.result_json);
  }
  if (options.install_dir) {
    start.install_dir = std::filesystem::absolute(*options.install_dir);
  }
  // An override comes first. The channel's own address is derived only when there is none, and for
  // the "latest" channel without an override feed_url stays empty.
  start.feed_url = feed_url_override(options.feed_url, get_app_bundle_dir(), start.channel);
  // The built-in address names the default channel's file; another channel reads its own.
  if (!start.feed_url && start.channel != "latest") {
    start.feed_url = channel_feed_url(std::string(page::kFeedUrl), start.channel);
  }
  return start;
}

std::string ProductPlaces::machine_id() {
  return get_machine_id();
}

bool ProductPlaces::is_dir_writable(const std::filesystem::path& dir) {
  // The namespace is spelled out because the member hides the free function of the same name;
  // without it the call would find this method again. The same holds for the other kestrel:: calls
  // below.
  return kestrel::is_dir_writable(dir);
}

std::filesystem::path ProductPlaces::home() {
  return get_home_path();
}

std::optional<std::filesystem::path> ProductPlaces::product_data_dir(std::string_view name) {
  auto dir = get_appdata_dir(name);
  return dir ? std::optional<std::filesystem::path>(*dir) : std::nullopt;
}

std::filesystem::path ProductPlaces::log_file() {
  return log::current_file();
}

void ProductRecords::write_extra_app_info(std::string_view name, std::string_view info) {
  kestrel::write_extra_app_info(std::string(name), std::string(info));
}

std::optional<std::filesystem::path> ProductRecords::recorded_bundle(std::string_view name) {
  const auto data_dir = places_.product_data_dir(name);
  // No data directory means nothing was recorded, the same answer as for a product never
  // installed.
  return data_dir ? recorded_bundle_path(*data_dir, name) : std::nullopt;
}

Result<void> ProductRecords::record_bundle(std::string_view name,
                                           const std::filesystem::path& bundle) {
  const auto data_dir = places_.product_data_dir(name);
  if (!data_dir) {
    return {};  // no product data directory: nothing to offer the next run, which is no failure
  }
  return record_bundle_path(*data_dir, bundle);
}

void ProductReports::post_statistics(const StatisticsRecord& record) {
  post_state_to_worker(settings_, record.type, record.app_id, record.device_id, record.business,
                       record.detail);
}

void ProductReports::fetch_bug_report_address(const std::string& app_id, const std::string& version,
                                              const std::shared_ptr<ReportAddress>& slot) {
  kestrel::fetch_bug_report_address(settings_, app_id, version, slot);
}

void ProductReports::report_failure(ReportAddress& slot, std::string_view app_id,
                                    std::string_view name, std::string_view version) {
  kestrel::report_failure(settings_, slot, app_id, name, version);
}

std::optional<ErrorReport> ProductReports::prepare_error_report(std::string_view app_id,
                                                                std::string_view name,
                                                                std::string_view version) {
  // Without a report host nothing is prepared. A preparation that fails gives the same nullopt
  // below, so the caller cannot tell the two apart.
  if (settings_.bug_report_host.empty()) {
    return std::nullopt;
  }
  auto report = kestrel::prepare_error_report(settings_, app_id, name, version);
  return report ? std::optional(std::move(*report)) : std::nullopt;
}

Result<void> ProductInstall::run(const AppInfo& given, RunEvents& events, std::stop_token stop) {
  AppInfo info = given;
  // Either side can ask for a reinstall and neither can take back the other's request. The copy is
  // needed because `given` is const.
  info.reinstall = given.reinstall || choices_.reinstall;
  // One stall clock for the whole run: the feed and every download share its budget, the page
  // hears when the run has been waiting on a silent host, and the user's cancel ends it, the
  // archive tool's unpacking included.
  RunContext run(run_clock_limits(settings_), std::move(stop));
  // Registered before the install starts, so that waiting on the feed is reported too. The lambda
  // holds `events` by reference, which must therefore outlive the run.
  run.clock().on_waiting(
      [&events](const std::optional<std::string>& host) { events.waiting(host); });
  // A copy, so that this run's stop token does not stay behind in tools_ and reach a later run.
  InstallTools tools = tools_;
  tools.archive.stop = run.cancel();
  const RunSummary summary =
      KESTREL_TRY(install_release(info, events.engine_handle(), settings_, tools, run));
  // Reached only when the install succeeded. finished() is not told here, so this news can still
  // come before it.
  if (summary.already_installed) {
    events.already_installed(summary.release);
  }
  return {};
}

void ProductInstall::open_app(const std::filesystem::path& bundle) {
  // The choice is checked here, so a caller may ask to open the application without looking at it
  // first.
  if (!choices_.launch) {
    KLOG_INFO("kestrel", "not starting {}: launching after the install is off", bundle.string());
    return;
  }
  const std::vector<std::string> argv = platform::open_argv(bundle);
  auto result = run_process(argv);
  // A failed start is only logged: the installation itself is already done, and the caller gets no
  // error.
  if (!result) {
    KLOG_INFO("kestrel", "could not start {}: {}", argv.front(), result.error().text());
  }
}

// Reports and install work from the same settings; the choices go to the install part alone, where
// run and open_app read them.
ProductServices::ProductServices(const Settings& settings, RunChoices choices)
    : reports_(settings), install_(settings, default_install_tools(), choices) {}

}  // namespace kestrel
