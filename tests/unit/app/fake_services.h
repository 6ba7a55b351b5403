// Services whose effects are recorded, for driving the commands without the engine or servers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/services.h"

namespace kestrel::test {

struct FakeWorld {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<AppInfo> runs;
  std::vector<std::string> statistics;  // "type|app|device|business|detail"
  std::vector<std::string> opened;
  std::vector<std::string> reports;  // address seen by the failure path ("" when none)
  std::vector<std::string> extra_info;
  std::vector<std::string> fetches;
  int fetches_done = 0;  // fetches that have let go of their slot
  // What the engine does; default: succeed.
  std::function<Result<void>(const AppInfo&, RunEvents&, std::stop_token)> run =
      [](const AppInfo&, RunEvents&, std::stop_token) -> Result<void> { return {}; };
  // What a statistics post does; default: record_statistics.
  std::function<void(const StatisticsRecord&)> post;
  std::string bug_report_address;  // what the configuration fetch puts in the slot
  // What the failure path keeps in the slot as uploaded when it finds an address there.
  std::optional<ErrorReport> uploaded_report;
  // What prepare_error_report answers (nothing: reports are off), and the apps it was asked for.
  std::optional<ErrorReport> report_now;
  std::vector<std::string> prepared;  // "app|name|version"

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

  void record_statistics(const StatisticsRecord& r) {
    locked([&] {
      statistics.push_back(r.type + "|" + r.app_id + "|" + r.device_id + "|" + r.business + "|" +
                           r.detail);
    });
  }
};

// Every service at once, over one FakeWorld. The places are fixed ("/home/tester", no product
// data directory) unless a test sets them; the bundle records are kept in memory.
class FakeServices final : public InstallEngine, public Reports, public Records, public Places {
 public:
  explicit FakeServices(std::shared_ptr<FakeWorld> world) : world_(std::move(world)) {}

  AppServices services() { return {*this, *this, *this, *this}; }

  std::filesystem::path home_dir = "/home/tester";
  std::optional<std::filesystem::path> data_dir;

  Result<void> run(const AppInfo& info, RunEvents& events, std::stop_token stop) override {
    world_->locked([&] { world_->runs.push_back(info); });
    return world_->run(info, events, std::move(stop));
  }
  void open_app(const std::filesystem::path& bundle) override {
    world_->locked([&] { world_->opened.push_back(bundle.string()); });
  }

  void post_statistics(const StatisticsRecord& record) override {
    if (world_->post) {
      world_->post(record);
    } else {
      world_->record_statistics(record);
    }
  }
  void fetch_bug_report_address(const std::string& app_id, const std::string& version,
                                const std::shared_ptr<ReportAddress>& slot) override {
    // The slot is filled before the fetch is recorded, so a run that waits for the record finds
    // the address in place (or the lock still held).
    {
      std::lock_guard slot_lock(slot->mutex);
      world_->locked([&] {
        slot->address = world_->bug_report_address;
        world_->fetches.push_back(app_id + " " + version);
      });
    }
    world_->locked([&] { ++world_->fetches_done; });
  }
  void report_failure(ReportAddress& slot, std::string_view, std::string_view,
                      std::string_view) override {
    std::unique_lock lock(slot.mutex, std::try_to_lock);
    const std::string seen = lock.owns_lock() ? slot.address : "<locked>";
    world_->locked([&] {
      world_->reports.push_back(seen);
      if (lock.owns_lock() && !slot.address.empty()) {
        slot.last_report = world_->uploaded_report;
      }
    });
  }
  std::optional<ErrorReport> prepare_error_report(std::string_view app_id, std::string_view name,
                                                  std::string_view version) override {
    std::optional<ErrorReport> report;
    world_->locked([&] {
      world_->prepared.push_back(std::string(app_id) + "|" + std::string(name) + "|" +
                                 std::string(version));
      report = world_->report_now;
    });
    return report;
  }

  void write_extra_app_info(std::string_view name, std::string_view info) override {
    world_->locked(
        [&] { world_->extra_info.push_back(std::string(name) + "|" + std::string(info)); });
  }
  std::optional<std::filesystem::path> recorded_bundle(std::string_view name) override {
    std::lock_guard lock(records_mutex_);
    auto found = bundles_.find(std::string(name));
    return found == bundles_.end() ? std::nullopt : std::optional(found->second);
  }
  Result<void> record_bundle(std::string_view name, const std::filesystem::path& bundle) override {
    std::lock_guard lock(records_mutex_);
    bundles_[std::string(name)] = bundle;
    return {};
  }

  std::string machine_id() override { return "0a1b2c3d-0000-4000-8000-000000000000"; }
  bool is_dir_writable(const std::filesystem::path& dir) override { return dir == "/writable"; }
  std::filesystem::path home() override { return home_dir; }
  std::optional<std::filesystem::path> product_data_dir(std::string_view) override {
    return data_dir;
  }
  std::filesystem::path log_file() override {
    return "/home/tester/Library/Logs/com.tamrisk.clipway.installer/Tamrisk Clipway Installer.log";
  }

 private:
  std::shared_ptr<FakeWorld> world_;
  std::mutex records_mutex_;
  std::map<std::string, std::filesystem::path> bundles_;
};

// What start-up would take from these arguments, with a short quit delay.
inline StartUp start_up(std::vector<std::string> args = {"kestrel"}) {
  StartUp start;
  if (auto options = parse_cli(args)) {
    start.source = options->source;
  }
  start.args = std::move(args);
  start.version = "1.1.6";
  start.quit_delay = std::chrono::milliseconds(60);
  return start;
}

// The commands over fakes and the dispatcher over them, as the installer builds them.
struct FakeApp {
  FakeApp(AppHandle& handle, const std::shared_ptr<FakeWorld>& world, StartUp start = start_up())
      : fakes(world), commands(handle, fakes.services(), std::move(start)), dispatcher(commands) {}

  FakeServices fakes;
  Commands commands;
  Dispatcher dispatcher;
};

}  // namespace kestrel::test
