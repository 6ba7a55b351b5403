// The page's Cancel on a real run: the commands over the real engine, a throttled loopback nginx,
// the real 7z and a temporary HOME. What the user must find afterwards: the run ended as
// cancelled, the installed application as it was, no staging folder, the partial download kept,
// and a later install that goes on from it and says how much it found.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/dispatcher.h"
#include "core/settings.h"
#include "feed/retrieval.h"
#include "install/archive.h"
#include "install/install.h"
#include "integration/install/archive_fixtures.h"
#include "support/test_servers.h"
#include "unit/app/fake_services.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kName = "Tamrisk Clipway";
constexpr std::uint64_t kBlobSize = 6u << 20;

// The page's window: every event kept, and a wait for the one a test needs.
class WatchedHandle final : public AppHandle {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), json::parse(payload.dump()));
    changed_.notify_all();
  }
  void eval(std::string_view, const std::string&) override {}
  void close_window(std::string_view) override {}
  void exit(int) override {}

  // Blocks until an event named `name` satisfies `wanted`; events from `from` on are looked at.
  template <class P>
  json wait_for(std::string_view name, std::size_t from, P wanted) {
    std::unique_lock lock(mutex_);
    json found;
    changed_.wait(lock, [&] {
      for (std::size_t i = from; i < events_.size(); ++i) {
        if (events_[i].first == name && wanted(events_[i].second)) {
          found = events_[i].second;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<json> named(std::string_view name, std::size_t from = 0) const {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (std::size_t i = from; i < events_.size(); ++i) {
      if (events_[i].first == name) {
        out.push_back(events_[i].second);
      }
    }
    return out;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, json>> events_;
};

// The real engine; the installed application is not started on the test machine.
class EngineNotOpening final : public InstallEngine {
 public:
  explicit EngineNotOpening(ProductInstall& engine) : engine_(engine) {}
  Result<void> run(const AppInfo& info, RunEvents& events, std::stop_token stop) override {
    return engine_.run(info, events, std::move(stop));
  }
  void open_app(const std::filesystem::path&) override {}

 private:
  ProductInstall& engine_;
};

class NoPrivileges final : public ProcessRunner {
 public:
  Result<ProcessOutput> run(std::span<const std::string>, const ProcessOptions&) override {
    return fail("no administrator prompt in this test");
  }
};

// Every entry under `root` whose name starts with `prefix`, at any depth.
std::vector<fs::path> entries_named(const fs::path& root, std::string_view prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) {
      out.push_back(it->path());
    }
  }
  return out;
}

// The bytes of the archive a resumed download did not ask for again, read from the server's
// side: per part (the end of its range), the first request starts at the part's start and the
// last at where it went on; a part asked for once was whole already.
std::uint64_t bytes_not_asked_again(const std::vector<std::string>& lines, std::string_view path) {
  std::map<std::uint64_t, std::vector<std::uint64_t>> starts_by_end;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string method, uri, status, sent, range;
    in >> method >> uri >> status >> sent >> range;
    if (uri.substr(0, uri.find('?')) != path || !range.starts_with("bytes=")) {
      continue;
    }
    const auto dash = range.find('-');
    const std::uint64_t start = std::stoull(range.substr(6, dash - 6));
    const std::uint64_t end = std::stoull(range.substr(dash + 1));
    starts_by_end[end].push_back(start);
  }
  std::uint64_t kept = 0;
  for (const auto& [end, starts] : starts_by_end) {
    const auto [first, last] = std::minmax_element(starts.begin(), starts.end());
    kept += starts.size() == 1 ? end - *first + 1 : *last - *first;
  }
  return kept;
}

class CancelRun : public ::testing::Test {
 protected:
  void SetUp() override {
    CONFIG_MAP().clear();
    make_feed_files();
    // Slow until the flag file exists: the first run is cancelled mid-way, the second goes on
    // at full speed.
    options_.root = served_.path();
    options_.extra_server_config = "set $limit_rate 64k;\nif (-f " + (served_ / "fast").string() +
                                   ") { set $limit_rate 0; }\n";
    nginx_ = std::make_unique<test::NginxServer>(options_);
    ASSERT_TRUE(nginx_->ok()) << nginx_->error_log();
    write_feed();
    settings_.ca_file = test::test_ca().ca_file.string();
    settings_.feed_host = nginx_->https_host();
    settings_.alternate_download_host = nginx_->https_host();
    engine_ = std::make_unique<ProductInstall>(
        settings_, InstallTools{default_archive_tool(), no_privileges_});
    not_opening_ = std::make_unique<EngineNotOpening>(*engine_);
    fakes_.home_dir = home_.path();
    commands_ = std::make_unique<Commands>(
        handle_, AppServices{*not_opening_, fakes_, fakes_, fakes_}, test::start_up());
    dispatcher_ = std::make_unique<Dispatcher>(*commands_);
  }
  void TearDown() override { CONFIG_MAP().clear(); }

  void make_feed_files() {
    const fs::path bundle = work_ / "app" / (std::string(kName) + ".app");
    test::write_file(bundle / "Contents/MacOS/Tamrisk Clipway", "#!/bin/sh\necho new\n");
    test::write_file(bundle / "Contents/Info.plist", "<plist/>");
    fs::create_directories(bundle / "Contents/Resources");
    // Random bytes do not compress: the archive stays as large as the blob.
    test::run_ok({"python3", "-c",
                  "import os,sys; open(sys.argv[1],'wb').write(os.urandom(int(sys.argv[2])))",
                  (bundle / "Contents/Resources/blob").string(), std::to_string(kBlobSize)},
                 work_.path());
    fs::create_directories(served_ / "feed");
    test::make_7z(served_ / "feed" / "TamriskClipway-1.3.0.7z", work_ / "app",
                  {std::string(kName) + ".app"});
  }

  void write_feed() {
    const std::string script = R"PY(
import base64, hashlib, sys
path, url = sys.argv[1], sys.argv[2]
data = open(path, 'rb').read()
feed = ['version: 1.3.0', 'releaseDate: "2026-12-30"', 'files:', '  - url: ' + url,
        '    sha512: ' + base64.b64encode(hashlib.sha512(data).digest()).decode(),
        '    size: %d' % len(data), 'componments: []']
open(sys.argv[3], 'w').write('\n'.join(feed) + '\n')
)PY";
    test::run_ok({"python3", "-c", script, (served_ / "feed/TamriskClipway-1.3.0.7z").string(),
                  app_url(), (served_ / "feed/latest-mac.yml").string()},
                 served_.path());
  }

  std::string app_url() const { return nginx_->https_url("/feed/TamriskClipway-1.3.0.7z"); }

  json install_args() const {
    return {{"name", std::string(kName)},
            {"appId", "com.tamrisk.clipway"},
            {"feedUrl", nginx_->https_url("/feed/latest-mac.yml")},
            {"business", "video"},
            {"product", "halcyra"},
            {"brand", "tamrisk"},
            {"installDir", ""},
            {"createShortcut", false}};
  }

  fs::path bundle() const { return home_ / "Applications" / (std::string(kName) + ".app"); }
  fs::path data_dir() const { return home_ / ".local/share" / std::string(kName); }

  test::TempDir home_{"kestrel-cancel-home"};
  test::ScopedEnv home_env_{"HOME", home_.path().string()};
  test::ScopedEnv data_env_{"XDG_DATA_HOME", std::nullopt};
  test::TempDir work_{"kestrel-cancel-work"};
  test::TempDir served_{"kestrel-cancel-served"};
  test::NginxOptions options_;
  std::unique_ptr<test::NginxServer> nginx_;
  Settings settings_ = product_settings();
  NoPrivileges no_privileges_;
  std::unique_ptr<ProductInstall> engine_;
  std::unique_ptr<EngineNotOpening> not_opening_;
  test::FakeServices fakes_{std::make_shared<test::FakeWorld>()};
  WatchedHandle handle_;
  std::unique_ptr<Commands> commands_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(CancelRun, CancelKeepsTheOldApplicationAndThePartialDownloadAndTheNextRunGoesOn) {
  test::write_file(bundle() / "Contents/MacOS/Tamrisk Clipway", "#!/bin/sh\necho old\n");
  test::write_file(bundle() / "Contents/Info.plist", "<plist/>");

  std::thread install([&] { EXPECT_TRUE(dispatcher_->call("install", install_args())); });
  // Some bytes of the archive are on disk: the download is under way.
  handle_.wait_for("install_state_changed", 0, [](const json& e) {
    return e["state"] == "Downloading" && e["progress"].is_number() && e["progress"] > 0.0;
  });
  ASSERT_TRUE(commands_->install_running());
  auto answer = dispatcher_->call("cancel_install", json::object());
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is_null());
  install.join();

  const auto finished = handle_.named("install_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0]["error"], true);
  EXPECT_EQ(finished[0]["kind"], "cancelled") << finished[0].dump();
  EXPECT_EQ(finished[0]["context"]["app_url"], app_url()) << finished[0].dump();
  EXPECT_FALSE(commands_->install_running());
  EXPECT_EQ(test::read_file(bundle() / "Contents/MacOS/Tamrisk Clipway"), "#!/bin/sh\necho old\n");
  EXPECT_FALSE(fs::exists(bundle() / "Contents/Resources/blob"));
  EXPECT_EQ(entries_named(home_.path(), ".kestrel-staging-"), std::vector<fs::path>{});
  const auto partial = entries_named(data_dir(), "tamriskclipway-1.3.0.7z");
  EXPECT_FALSE(partial.empty()) << "the partial download was removed";
  // init offers the address for a manual download from now on.
  auto init = dispatcher_->call("init", {{"name", kName}, {"appId", "a"}, {"company", "c"}});
  ASSERT_TRUE(init);
  EXPECT_EQ(json::parse(init->get<std::string>())["appUrl"], app_url());

  test::write_file(served_ / "fast", "");
  const std::size_t second = handle_.size();
  ASSERT_TRUE(dispatcher_->call("install", install_args()));
  const auto done = handle_.named("install_finished", second);
  ASSERT_EQ(done.size(), 1u);
  ASSERT_EQ(done[0]["error"], false) << done[0].dump();
  EXPECT_EQ(test::read_file(bundle() / "Contents/MacOS/Tamrisk Clipway"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(fs::file_size(bundle() / "Contents/Resources/blob"), kBlobSize);
  EXPECT_EQ(entries_named(home_.path(), ".kestrel-staging-"), std::vector<fs::path>{});

  // What the second run said it found on disk is what it did not ask the server for again.
  std::uint64_t resumed = 0;
  for (const json& e : handle_.named("install_state_changed", second)) {
    if (e.contains("resumed_bytes")) {
      EXPECT_LE(e["resumed_bytes"].get<std::uint64_t>(),
                static_cast<std::uint64_t>(e["progress"].get<double>() / 100.0 *
                                           e["total_bytes"].get<double>()) +
                    1)
          << e.dump();
      resumed = std::max(resumed, e["resumed_bytes"].get<std::uint64_t>());
    }
  }
  const std::uint64_t kept =
      bytes_not_asked_again(nginx_->access_log_lines(), "/feed/TamriskClipway-1.3.0.7z");
  EXPECT_GT(kept, 0u) << "the second run fetched the whole archive again";
  EXPECT_EQ(resumed, kept);
}

// Cancel with no run answers and changes nothing; a run started afterwards is not affected.
TEST_F(CancelRun, CancelWithoutARunDoesNothing) {
  test::write_file(served_ / "fast", "");
  auto answer = dispatcher_->call("cancel_install", json::object());
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(handle_.size(), 0u);
  ASSERT_TRUE(dispatcher_->call("install", install_args()));
  const auto done = handle_.named("install_finished");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["error"], false) << done[0].dump();
}

// A cancel while an archive is unpacked: the tool is stopped, the step fails as cancelled (not
// as a damaged archive, which the page would blame on the download) and its staging goes.
TEST(CancelUnpack, AStoppedArchiveToolFailsTheStepAsCancelledAndLeavesNoStaging) {
  test::TempDir dir("kestrel-cancel-unpack");
  test::write_file(dir / "src/ffmpeg/bin/ffmpeg", "#!/bin/sh\n");
  test::make_7z(dir / "ffmpeg.7z", dir / "src", {"ffmpeg"});
  fs::create_directories(dir / "components");
  std::stop_source stop;
  stop.request_stop();
  ArchiveTool tool = default_archive_tool();
  tool.stop = stop.get_token();
  auto staged = stage_unpacked(dir / "components", [&](const fs::path& into) {
    return extract_archive(tool, (dir / "ffmpeg.7z").string(), into.string());
  });
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().kind, ErrorKind::cancelled) << staged.error().detail;
  EXPECT_EQ(entries_named(dir / "components", ".kestrel-staging-"), std::vector<fs::path>{});

  // Not stopped, the same archive unpacks.
  tool.stop = {};
  auto unpacked = stage_unpacked(dir / "components", [&](const fs::path& into) {
    return extract_archive(tool, (dir / "ffmpeg.7z").string(), into.string());
  });
  ASSERT_TRUE(unpacked) << unpacked.error().detail;
  EXPECT_EQ(test::read_file(unpacked->unpacked / "ffmpeg/bin/ffmpeg"), "#!/bin/sh\n");
}

}  // namespace
}  // namespace kestrel
