#include "app/services.h"

#include <utility>

#include "core/log.h"
#include "core/run.h"
#include "core/settings.h"
#include "system/paths.h"
#include "system/platform.h"
#include "system/process.h"

#include "app/feed_location.h"
#include "app/waiting.h"
#include "install/app_info.h"
#include "install/install.h"
#include "install/records.h"
#include "report/bug_report.h"
#include "report/statistics.h"

namespace kestrel {
AppServices default_services(const CliOptions& options, const Settings& settings) {
  AppServices s;
  s.args = options.args;
  s.source = options.source;
  s.version = settings.version;
  s.machine_id = [] { return get_machine_id(); };
  s.is_dir_writable = [](const std::filesystem::path& dir) { return is_dir_writable(dir); };
  s.home_path = [] { return get_home_path(); };
  s.product_data_dir = [](std::string_view name) -> std::optional<std::filesystem::path> {
    auto dir = get_appdata_dir(name);
    return dir ? std::optional<std::filesystem::path>(*dir) : std::nullopt;
  };
  s.log_path = [] { return log::current_file(); };
  s.open_app = [](const std::filesystem::path& app) {
    const std::vector<std::string> argv = platform::open_argv(app);
    auto result = run_process(argv);
    if (!result) {
      KLOG_INFO("kestrel", "could not start {}: {}", argv.front(), result.error().text());
    }
  };
  s.run_install = [settings, tools = default_install_tools()](const InstallRequest& request,
                                                              AppHandle& app) -> Result<void> {
    AppInfo info{request.business, request.product,  request.name,      request.app_id,
                 request.brand,    request.feed_url, request.target_dir};
    // One stall clock for the whole run: the feed and every download share its budget, and
    // the page hears when the run has been waiting on a silent host.
    RunContext run(run_clock_limits(settings));
    run.clock().on_waiting([&app](const std::optional<std::string>& host) {
      app.emit(kWaitingEvent, waiting_payload(host));
    });
    return run_install(info, app, settings, tools, run);
  };
  s.write_extra_app_info = [](std::string_view name, std::string_view info) {
    write_extra_app_info(std::string(name), std::string(info));
  };
  s.post_statistics = [settings](std::string_view type, std::string_view app_id,
                                 std::string_view device_id, std::string_view business,
                                 std::string_view detail) {
    post_state_to_worker(settings, type, app_id, device_id, business, detail);
  };
  s.fetch_bug_report_address = [settings](std::string app_id, std::string version,
                                          const std::shared_ptr<ReportAddress>& slot) {
    fetch_bug_report_address(settings, std::move(app_id), std::move(version), slot);
  };
  s.report_failure = [settings](ReportAddress& slot, std::string_view app_id, std::string_view name,
                                std::string_view version) {
    report_failure(settings, slot, app_id, name, version);
  };
  s.feed_url_override = [argument = options.feed_url] {
    return feed_url_override(argument, get_app_bundle_dir());
  };
  return s;
}

}  // namespace kestrel
