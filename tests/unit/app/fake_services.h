// AppServices whose effects are recorded, for driving the dispatcher without the engine.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/services.h"

namespace kestrel::test {

struct FakeWorld {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<InstallRequest> runs;
  std::vector<std::string> statistics;  // "type|app|device|business|detail"
  std::vector<std::string> opened;
  std::vector<std::string> reports;  // address seen by the failure path ("" when none)
  std::vector<std::string> extra_info;
  std::vector<std::string> fetches;
  // What run_install does; default: succeed.
  std::function<Result<void>(const InstallRequest&, AppHandle&)> run =
      [](const InstallRequest&, AppHandle&) -> Result<void> { return {}; };
  std::string bug_report_address;  // what the configuration fetch puts in the slot

  template <class F>
  void locked(F&& f) {
    std::lock_guard lock(mutex);
    f();
    changed.notify_all();
  }

  // Waits until `done` holds (checked under the lock): for work another task does, such as the
  // bug-report configuration fetch, which may not have started when the caller gets here.
  template <class P>
  void wait_until(P&& done) {
    std::unique_lock lock(mutex);
    changed.wait(lock, done);
  }
};

inline AppServices fake_services(const std::shared_ptr<FakeWorld>& world,
                                 std::vector<std::string> args = {"kestrel"}) {
  AppServices s;
  // The source as start-up would take it from these arguments.
  if (auto options = parse_cli(args)) {
    s.source = options->source;
  }
  s.args = std::move(args);
  s.version = "1.1.6";
  s.machine_id = [] { return std::string("0a1b2c3d-0000-4000-8000-000000000000"); };
  s.is_dir_writable = [](const std::filesystem::path& dir) { return dir == "/writable"; };
  s.home_path = [] { return std::filesystem::path("/home/tester"); };
  s.product_data_dir = [](std::string_view) { return std::optional<std::filesystem::path>(); };
  s.log_path = [] {
    return std::filesystem::path(
        "/home/tester/Library/Logs/com.tamrisk.clipway.installer/Tamrisk Clipway Installer.log");
  };
  s.feed_url_override = [] { return std::optional<std::string>(); };
  s.run_install = [world](const InstallRequest& request, AppHandle& app) {
    world->locked([&] { world->runs.push_back(request); });
    return world->run(request, app);
  };
  s.post_statistics = [world](std::string_view type, std::string_view app, std::string_view device,
                              std::string_view business, std::string_view detail) {
    world->locked([&] {
      world->statistics.push_back(std::string(type) + "|" + std::string(app) + "|" +
                                  std::string(device) + "|" + std::string(business) + "|" +
                                  std::string(detail));
    });
  };
  s.fetch_bug_report_address = [world](std::string app_id, std::string version,
                                       const std::shared_ptr<ReportAddress>& slot) {
    // The slot is filled before the fetch is recorded, so a run that waits for the record finds
    // the address in place (or the lock still held).
    std::lock_guard slot_lock(slot->mutex);
    world->locked([&] {
      slot->address = world->bug_report_address;
      world->fetches.push_back(app_id + " " + version);
    });
  };
  s.report_failure = [world](ReportAddress& slot, std::string_view, std::string_view,
                             std::string_view) {
    std::unique_lock lock(slot.mutex, std::try_to_lock);
    const std::string seen = lock.owns_lock() ? slot.address : "<locked>";
    world->locked([&] { world->reports.push_back(seen); });
  };
  s.write_extra_app_info = [world](std::string_view name, std::string_view info) {
    world->locked(
        [&] { world->extra_info.push_back(std::string(name) + "|" + std::string(info)); });
  };
  s.open_app = [world](const std::filesystem::path& app) {
    world->locked([&] { world->opened.push_back(app.string()); });
  };
  s.quit_delay = std::chrono::milliseconds(60);
  return s;
}

}  // namespace kestrel::test
