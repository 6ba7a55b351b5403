#include "app/install_service.h"

#include <atomic>
#include <memory>
#include <utility>

#include "app/install_location.h"
#include "core/log.h"
#include "core/task.h"
#include "install/events.h"
#include "net/http_client.h"
#include "net/proxy_routes.h"
#include "net/url.h"

namespace kestrel {
namespace {

constexpr const char* kTarget = "kestrel";

// The bug-report address of one run, fetched on a task of its own while the run goes on. The
// failure path only tries the slot's lock: a report is skipped rather than delayed while the fetch
// holds it. Told to give up and joined when the call ends: a bug-report server that does not
// answer must not hold the end of a finished run.
class BugReportFetch {
 public:
  BugReportFetch(Reports& reports, std::string app_id, std::string version)
      : task_(spawn([&reports, app_id = std::move(app_id), version = std::move(version),
                     slot = slot_, give_up = give_up_] {
          abandon_requests_on_this_thread_when(give_up.get());
          reports.fetch_bug_report_address(app_id, version, slot);
          abandon_requests_on_this_thread_when(nullptr);
        })) {}
  ~BugReportFetch() { *give_up_ = true; }  // then task_ is joined
  BugReportFetch(const BugReportFetch&) = delete;
  BugReportFetch& operator=(const BugReportFetch&) = delete;

  ReportAddress& slot() { return *slot_; }

 private:
  std::shared_ptr<ReportAddress> slot_ = std::make_shared<ReportAddress>();
  std::shared_ptr<std::atomic<bool>> give_up_ = std::make_shared<std::atomic<bool>>(false);
  Task<void> task_;
};

// The run's AppInfo and the bundle it makes: only a folder other than "{home}/Applications" is
// the run's target; that one is its default.
Result<std::pair<AppInfo, std::filesystem::path>> place_run(const AppServices& services,
                                                            const InstallRequest& request) {
  std::filesystem::path bundle;
  if (request.install_dir.empty()) {
    bundle = offered_bundle(services, request.name);
  } else {
    bundle = KESTREL_TRY(bundle_path_for(request.install_dir, request.name));
  }
  AppInfo info{request.business, request.product,  request.name, request.app_id,
               request.brand,    request.feed_url, std::nullopt};
  info.reinstall = request.reinstall;
  if (bundle != services.places.home().string() + "/Applications/" + request.name + ".app") {
    info.install_dir = bundle.parent_path();
  }
  return std::pair(std::move(info), std::move(bundle));
}

// Installs into the folder the request names; the bundle "{name}.app" that the run made.
Result<std::filesystem::path> run_in_place(const AppServices& services,
                                           const InstallRequest& request, RunEvents& events,
                                           std::stop_token stop) {
  auto [info, bundle] = KESTREL_TRY(place_run(services, request));
  KESTREL_TRY(services.install.run(info, events, std::move(stop)));
  return bundle;
}

// The report the failure path kept in the slot. Only tried: a lock still held means the failure
// path found it held too, and so built no report.
std::optional<ErrorReport> kept_report(ReportAddress& slot) {
  std::unique_lock lock(slot.mutex, std::try_to_lock);
  return lock.owns_lock() ? slot.last_report : std::nullopt;
}

// Logs and reports a failed run; the report uploaded, if any.
std::optional<ErrorReport> report_run_failure(const AppServices& services, const Error& error,
                                              const InstallRequest& request,
                                              const std::string& version, ReportAddress& slot) {
  KLOG_ERROR(kTarget, "failed to install app: {}", redact_userinfo_in_text(error.text()));
  KLOG_INFO(kTarget, "failure kind {}: {}", to_string(error.kind),
            redact_userinfo_in_text(error.detail));
  // The user's own stop is no fault of the installer: no log goes to the maker for it.
  std::optional<ErrorReport> sent;
  if (error.kind != ErrorKind::cancelled) {
    services.report.report_failure(slot, request.app_id, request.name, version);
    sent = kept_report(slot);
  }
  return sent;
}

// Best effort once the bundle is in place: the installation has succeeded whatever happens here.
void finish_placement(const AppServices& services, const InstallRequest& request,
                      const std::filesystem::path& bundle) {
  if (auto recorded = services.records.record_bundle(request.name, bundle); !recorded) {
    KLOG_WARN(kTarget, "{}: {}", recorded.error().text(), recorded.error().detail);
  }
  if (request.create_shortcut) {
    auto link = create_desktop_shortcut(services.places.home(), bundle);
    if (link) {
      KLOG_INFO(kTarget, "shortcut {} -> {}", link->string(), bundle.string());
    } else {
      KLOG_WARN(kTarget, "{}: {}", link.error().text(), link.error().detail);
    }
  }
}

}  // namespace

std::filesystem::path offered_bundle(const AppServices& services, std::string_view name) {
  if (auto recorded = services.records.recorded_bundle(name)) {
    return *recorded;
  }
  return default_bundle_path(services.places.home(), std::nullopt, name);
}

// The claim of one install call on RUNNING_INSTALL: released once the caller has heard the
// outcome, and on any way out of the call, so no failure can leave every later install refused.
class InstallService::Claim {
 public:
  explicit Claim(InstallService& service) : service_(service) {}
  ~Claim() { release(); }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

  void release() {
    if (held_) {
      held_ = false;
      service_.release();
    }
  }

 private:
  InstallService& service_;
  bool held_ = true;
};

InstallService::InstallService(AppServices services, const StartUp& start)
    : services_(services),
      version_(start.version),
      feed_url_(start.feed_url),
      install_dir_(start.install_dir) {}

std::optional<std::stop_token> InstallService::try_claim() {
  std::lock_guard lock(mutex_);
  if (running_) {
    return std::nullopt;
  }
  running_ = true;
  stop_ = std::stop_source();
  return stop_.get_token();
}

void InstallService::release() {
  std::lock_guard lock(mutex_);
  running_ = false;
}

void InstallService::cancel() {
  std::lock_guard lock(mutex_);
  if (running_) {
    stop_.request_stop();
  }
}

bool InstallService::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::optional<std::string> InstallService::application_address() const {
  std::lock_guard lock(mutex_);
  return app_url_;
}

void InstallService::remember_application_address(Error& failure) {
  std::lock_guard lock(mutex_);
  if (failure.app_url) {
    app_url_ = failure.app_url;
  } else {
    failure.app_url = app_url_;
  }
}

std::optional<FailedRun> InstallService::last_failure() const {
  std::lock_guard lock(mutex_);
  return last_failure_;
}

void InstallService::remember_failure(const InstallRequest& request,
                                      std::optional<ErrorReport> sent) {
  std::lock_guard lock(mutex_);
  last_failure_ = FailedRun{request.app_id, request.name, std::move(sent)};
}

InstallOutcome InstallService::install(InstallRequest request, RunEvents& events) {
  const auto stop = try_claim();
  if (!stop) {
    return {};
  }
  Claim claim(*this);
  // The proxy settings are read once per host for a run; a retry reads them again.
  system_proxy_router()->forget();
  BugReportFetch bug_report(services_.report, request.app_id, version_);
  if (feed_url_) {
    request.feed_url = *feed_url_;
  }
  if (install_dir_) {
    request.install_dir = install_dir_->string();
  }
  KLOG_INFO(kTarget, "install {}/{}/{}, name: {}, {}, feed {}", request.business, request.product,
            request.brand, request.name, request.app_id, redact_userinfo(request.feed_url));

  auto bundle = run_in_place(services_, request, events, *stop);
  if (!bundle) {
    Error& failure = bundle.error();
    remember_application_address(failure);
    auto sent = report_run_failure(services_, failure, request, version_, bug_report.slot());
    // Kept before the page hears of the failure, so the Details it opens then find it.
    if (failure.kind != ErrorKind::cancelled) {
      remember_failure(request, std::move(sent));
    }
    events.finished(failure_result(failure));
    claim.release();
    return {.ended = InstallOutcome::Ended::failed, .error = failure, .bundle = {}};
  }
  finish_placement(services_, request, *bundle);
  events.finished(InstallResult{false, std::nullopt});
  claim.release();
  services_.install.open_app(*bundle);
  return {.ended = InstallOutcome::Ended::installed, .error = {}, .bundle = *bundle};
}

}  // namespace kestrel
