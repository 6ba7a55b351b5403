// The page's install as a service, which the install command and silent mode both call: one run
// at a time (RUNNING_INSTALL), the bug-report address fetched beside the run, the folder the page
// chose, the record and the Desktop shortcut after a success, install_finished, and then the
// installed application opened.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/run_events.h"
#include "app/services.h"
#include "core/error.h"
#include "install/app_info.h"

namespace kestrel {

// The `install` arguments of the page.
struct InstallRequest {
  std::string business;
  std::string product;
  std::string name;
  std::string app_id;
  std::string brand;
  std::string feed_url;
  std::string install_dir;  // as the page sent it; empty: the default that init offered
  bool create_shortcut = false;
  bool reinstall = false;  // run in full even when this release is already installed (a repair)
};

// How one install call ended.
struct InstallOutcome {
  enum class Ended {
    refused,    // another run held RUNNING_INSTALL: nothing was started, nothing emitted
    failed,     // `error` ended the run; install_finished said so
    installed,  // `bundle` is in place and was opened after install_finished
  };
  Ended ended = Ended::refused;
  Error error;
  std::filesystem::path bundle;
};

// The last run that failed through no choice of the user's (a cancelled run is none), for the
// error's Details.
struct FailedRun {
  std::string app_id;
  std::string name;
  std::optional<ErrorReport> sent;  // the error report uploaded for it, when one was
};

// Where "{name}.app" goes when the page keeps the folder init offered: the bundle an earlier run
// recorded, else "{home}/Applications/{name}.app".
std::filesystem::path offered_bundle(const AppServices& services, std::string_view name);

class InstallService {
 public:
  // The services outlive this one; of `start` it keeps the version and the feed address.
  InstallService(AppServices services, const StartUp& start);
  InstallService(const InstallService&) = delete;
  InstallService& operator=(const InstallService&) = delete;

  // Runs one installation to its end and tells `events`; returns at once (refused) while another
  // call runs one. The feed address start-up resolved replaces the request's. A failure of the
  // run (a bad folder included) is logged, reported to the bug-report service when its address
  // has arrived, and reaches `events` as install_finished before the call returns; the call
  // itself never fails. Synchronous: call it on a task of its own.
  InstallOutcome install(InstallRequest request, RunEvents& events);

  // Asks the run in progress, if any, to stop: the engine reads the request from the stop token
  // the run was given, and the run ends as it decides. Later runs are not affected.
  void cancel();

  // RUNNING_INSTALL: true while a call of this service runs an installation.
  bool running() const;

  // The application archive's address in the feed, as the last run that read it reported with
  // its failure; nothing before. A failure that comes before the feed (on a later run) carries
  // this one in install_finished's context.app_url.
  std::optional<std::string> application_address() const;

  // The last failed run of this service, or nothing before one.
  std::optional<FailedRun> last_failure() const;

 private:
  class Claim;

  // The run's stop token, or nothing (claiming nothing) while another run holds the service.
  std::optional<std::stop_token> try_claim();
  void release();
  // Keeps the failure's app_url for later, or gives it the one kept.
  void remember_application_address(Error& failure);
  void remember_failure(const InstallRequest& request, std::optional<ErrorReport> sent);

  AppServices services_;
  std::string version_;
  std::optional<std::string> feed_url_;
  std::optional<std::filesystem::path> install_dir_;
  mutable std::mutex mutex_;
  bool running_ = false;
  std::stop_source stop_;  // of the run in progress; a new one for every run
  std::optional<std::string> app_url_;
  std::optional<FailedRun> last_failure_;
};

}  // namespace kestrel
