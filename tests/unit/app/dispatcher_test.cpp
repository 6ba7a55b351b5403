#include "app/dispatcher.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/settings.h"
#include "fake_services.h"
#include "net/proxy_credentials.h"
#include "support/recording_handle.h"
#include "support/test_servers.h"

namespace kestrel {
namespace {

using nlohmann::json;
using test::FakeWorld;
using test::RecordingHandle;

json install_args() {
  return {{"name", "Tamrisk Clipway"},
          {"appId", "com.tamrisk.clipway"},
          {"feedUrl", "https://dl.tamrisk.example/clipway-for-mac/latest-mac.yml"},
          {"business", "video"},
          {"product", "halcyra"},
          {"brand", "tamrisk"},
          {"installDir", ""},
          {"createShortcut", false}};
}

json tracer_args(std::string state, std::string url = "") {
  return {{"state", state},      {"appId", "com.tamrisk.clipway"},
          {"deviceId", "dev"},   {"url", url},
          {"business", "video"}, {"detail", "d"}};
}

// For a run that only a stop ends: tells `started` it is under way, then waits for the stop.
void wait_for_stop(std::latch& started, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any woken;
  std::unique_lock lock(m);
  started.count_down();
  woken.wait(lock, stop, [] { return false; });
}

struct Fixture : ::testing::Test {
  std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
  RecordingHandle handle;

  // The first run says it has started and then waits for `release`; later runs end at once.
  // `entered` counts every run that began.
  void hold_first_run(std::latch& started, std::latch& release, std::atomic<int>& entered) {
    world->run = [&](const AppInfo&, RunEvents&, std::stop_token) -> Result<void> {
      if (entered++ == 0) {
        started.count_down();
        release.wait();
      }
      return {};
    };
  }
};

using DispatcherTest = Fixture;

TEST_F(DispatcherTest, UnknownCommandIsNamed) {
  test::FakeApp app(handle, world);
  Dispatcher& d = app.dispatcher;
  auto answer = d.call("uninstall", json::object());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "command uninstall not found");
  EXPECT_EQ(d.call("Log", {{"message", "x"}}).error().text(), "command Log not found");
}

TEST_F(DispatcherTest, ArgumentErrorsNameKeyAndCommandAndRunNothing) {
  struct Case {
    std::string command;
    json args;
    std::string key;
  };
  json no_shortcut = install_args();
  no_shortcut.erase("createShortcut");
  json string_shortcut = install_args();
  string_shortcut["createShortcut"] = "true";
  json number_dir = install_args();
  number_dir["installDir"] = 3;
  json string_reinstall = install_args();
  string_reinstall["reinstall"] = "yes";
  json null_url = tracer_args("Startup");
  null_url["url"] = nullptr;
  const Case cases[] = {
      {"log", json::object(), "message"},
      {"log", {{"message", 1}}, "message"},
      {"write_extra_app_info", {{"name", "n"}}, "info"},
      {"init", {{"name", "n"}, {"appId", "a"}}, "company"},
      {"init", json::array(), "name"},
      {"check_install_dir", {{"installDir", false}}, "installDir"},
      {"install", no_shortcut, "createShortcut"},
      {"install", string_shortcut, "createShortcut"},
      {"install", number_dir, "installDir"},
      {"install", string_reinstall, "reinstall"},
      {"post_state_to_tracer", null_url, "url"},
      {"set_proxy_credentials", {{"proxy", "p:3128"}, {"user", "u"}}, "password"},
      {"set_proxy_credentials", {{"proxy", "p:3128"}, {"user", 1}, {"password", "x"}}, "user"},
      {"open_url", json::object(), "url"},
      {"open_url", {{"url", json::array({"https://a.example/"})}}, "url"},
  };
  for (const Case& c : cases) {
    test::FakeApp app(handle, world);
    auto answer = app.dispatcher.call(c.command, c.args);
    ASSERT_FALSE(answer) << c.command << " " << c.args.dump();
    EXPECT_NE(answer.error().text().find("`" + c.key + "`"), std::string::npos)
        << answer.error().text();
    EXPECT_NE(answer.error().text().find("`" + c.command + "`"), std::string::npos)
        << answer.error().text();
  }
  EXPECT_TRUE(world->runs.empty());
  EXPECT_TRUE(world->statistics.empty());
  EXPECT_TRUE(world->extra_info.empty());
  EXPECT_TRUE(handle.calls().empty());
}

// The state reports run where they arrive, one after another, so the trace window follows them
// in the page's order; on threads of their own, two close reports could navigate swapped. Their
// statistics post is not part of the call (see StateReportsNavigateInOrderWhileTheServerIsSlow).
TEST_F(DispatcherTest, LogExtraInfoAndStateReportsRunOnTheCallingThread) {
  for (const char* c : {"log", "write_extra_app_info", "post_state_to_tracer", "cancel_install"}) {
    EXPECT_FALSE(Dispatcher::is_async(c));
  }
  for (const char* c :
       {"init", "check_install_dir", "install", "quit_app", "open_url", "unknown"}) {
    EXPECT_TRUE(Dispatcher::is_async(c));
  }
}

TEST_F(DispatcherTest, LogWritesTheMessageAsInfoOnOneLine) {
  test::LogCapture log(log::Level::Info);
  test::FakeApp app(handle, world);
  Dispatcher& d = app.dispatcher;
  auto answer = d.call("log", {{"message", "frontend init\nsecond line"}});
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is_null());
  // The line break is written out: the page cannot start a log line of its own.
  EXPECT_TRUE(log.contains("][INFO][kestrel] frontend init\\nsecond line\n")) << log.text();
}

TEST_F(DispatcherTest, ProxyCredentialsAreKeptInMemoryAndNeverLogged) {
  test::LogCapture log(log::Level::Trace);
  test::FakeApp app(handle, world);
  Dispatcher& d = app.dispatcher;
  auto answer =
      d.call("set_proxy_credentials",
             {{"proxy", "proxy.corp:3128"}, {"user", "CORP\\agent"}, {"password", "pw-7"}});
  ASSERT_TRUE(answer) << answer.error().text();
  auto kept = proxy_credentials_for("proxy.corp:3128");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->user, "CORP\\agent");
  EXPECT_EQ(kept->password, "pw-7");
  EXPECT_FALSE(proxy_credentials_for("other.corp:3128"));
  EXPECT_TRUE(log.contains("sign-in for the proxy proxy.corp:3128 kept for this run"));
  EXPECT_FALSE(log.contains("pw-7")) << log.text();
  EXPECT_FALSE(log.contains("agent")) << log.text();
  EXPECT_TRUE(world->statistics.empty());
  forget_proxy_credentials();
}

TEST_F(DispatcherTest, WriteExtraAppInfoPassesThrough) {
  test::FakeApp app(handle, world);
  Dispatcher& d = app.dispatcher;
  auto answer = d.call("write_extra_app_info", {{"name", "Tamrisk Clipway"}, {"info", "{}"}});
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(world->extra_info, std::vector<std::string>{"Tamrisk Clipway|{}"});
}

TEST_F(DispatcherTest, CheckInstallDirAnswersWritability) {
  test::FakeApp app(handle, world);
  Dispatcher& d = app.dispatcher;
  EXPECT_EQ(*d.call("check_install_dir", {{"installDir", "/writable"}}), json(true));
  EXPECT_EQ(*d.call("check_install_dir", {{"installDir", "/elsewhere"}}), json(false));
}

TEST_F(DispatcherTest, InitAnswerAndLogLines) {
  struct Case {
    std::vector<std::string> args;
    std::string source_json;  // in the answer, or empty for none
    std::string source_log;
  };
  const Case cases[] = {
      {{"kestrel"}, "", "null"},
      {{"kestrel", "--source"}, "", "null"},
      {{"kestrel", "--source", "a", "--source", "b"}, R"(,"source":"a")", R"("a")"},
      {{"kestrel", "--debug", "--source", "--debug"}, R"(,"source":"--debug")", R"("--debug")"},
      {{"kestrel", "--source", "say \"hi\""}, R"(,"source":"say \"hi\"")", R"("say \"hi\"")"},
  };
  test::ScopedEnv trace("TRACE_URL", std::nullopt);
  for (const Case& c : cases) {
    test::LogCapture log(log::Level::Info);
    test::FakeApp app(handle, world, test::start_up(c.args));
    Dispatcher& d = app.dispatcher;
    auto answer = d.call("init", {{"name", "Tamrisk Clipway"}, {"appId", "x"}, {"company", ""}});
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->is_string());
    EXPECT_EQ(
        answer->get<std::string>(),
        R"({"installDir":"/home/tester/Applications/Tamrisk Clipway.app","deviceId":"0a1b2c3d-0000-4000-8000-000000000000","env":{"traceURL":""},"logPath":"/home/tester/Library/Logs/com.tamrisk.clipway.installer/Tamrisk Clipway Installer.log")" +
            c.source_json + "}");
    EXPECT_TRUE(log.contains("[kestrel] start init installer app, " + c.source_log +
                             R"(, {"traceURL":""})"))
        << log.text();
  }
}

TEST_F(DispatcherTest, InitListsArgumentsQuoted) {
  test::LogCapture log(log::Level::Info);
  test::FakeApp app(handle, world, test::start_up({"/opt/kestrel", "a\"b", "c\\d"}));
  Dispatcher& d = app.dispatcher;
  ASSERT_TRUE(d.call("init", {{"name", "n"}, {"appId", "x"}, {"company", ""}}));
  EXPECT_TRUE(log.contains(R"([kestrel] args: ["/opt/kestrel", "a\"b", "c\\d"])")) << log.text();
}

TEST_F(DispatcherTest, InitTraceUrlFromEnvironmentOnlyWhenValidText) {
  test::FakeApp app(handle, world);
  Dispatcher& d = app.dispatcher;
  const json args = {{"name", "n"}, {"appId", "x"}, {"company", ""}};
  {
    test::ScopedEnv trace("TRACE_URL", "https://t.example/p?q=1");
    auto answer = json::parse(d.call("init", args)->get<std::string>());
    EXPECT_EQ(answer["env"]["traceURL"], "https://t.example/p?q=1");
  }
  {
    test::ScopedEnv trace("TRACE_URL", std::string("https://t.example/\xff"));
    auto answer = json::parse(d.call("init", args)->get<std::string>());
    EXPECT_EQ(answer["env"]["traceURL"], "");
  }
  for (const char* value :
       {"javascript:alert(1)", "file:///etc/passwd", "data:text/html,x", "not an address"}) {
    test::ScopedEnv trace("TRACE_URL", value);
    test::LogCapture log(log::Level::Info);
    auto answer = json::parse(d.call("init", args)->get<std::string>());
    EXPECT_EQ(answer["env"]["traceURL"], "") << value;
    EXPECT_TRUE(log.contains("is not an http or https address, ignored")) << value;
  }
}

TEST_F(DispatcherTest, InstallSuccessEmitsFinishedThenOpensTheApplication) {
  test::LogCapture log(log::Level::Info);
  StartUp start = test::start_up();
  start.feed_url = "/srv/feed/latest-mac.yml";
  test::FakeApp app(handle, world, start);
  Dispatcher& d = app.dispatcher;
  world->run = [&app](const AppInfo&, RunEvents& events, std::stop_token) -> Result<void> {
    EXPECT_TRUE(app.commands.install_running());
    events.engine_handle().emit("install_state_changed", nlohmann::ordered_json::object());
    return {};
  };
  auto answer = d.call("install", install_args());
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is_null());
  ASSERT_EQ(world->runs.size(), 1u);
  EXPECT_EQ(world->runs[0].feed_url, "/srv/feed/latest-mac.yml");
  EXPECT_EQ(world->runs[0].app_id, "com.tamrisk.clipway");
  EXPECT_EQ(world->runs[0].product, "halcyra");
  EXPECT_FALSE(world->runs[0].install_dir);
  EXPECT_EQ(handle.emitted("install_finished"),
            std::vector<std::string>{
                R"({"error":false,"message":null,"kind":null,"detail":null,"context":null})"});
  EXPECT_EQ(world->opened,
            std::vector<std::string>{"/home/tester/Applications/Tamrisk Clipway.app"});
  EXPECT_TRUE(world->reports.empty());
  EXPECT_FALSE(app.commands.install_running());
  EXPECT_TRUE(
      log.contains("[INFO][kestrel] install video/halcyra/tamrisk, name: Tamrisk Clipway, "
                   "com.tamrisk.clipway, feed /srv/feed/latest-mac.yml\n"))
      << log.text();
  EXPECT_EQ(world->fetches, std::vector<std::string>{"com.tamrisk.clipway 1.1.6"});
}

// The success view's Reinstall asks for a full run; a page that does not send the flag (or an
// older one) gets the usual run, which may find the release already installed.
TEST_F(DispatcherTest, InstallCarriesTheReinstallFlagOnlyWhenThePageSetsIt) {
  test::FakeApp app(handle, world);
  json reinstall = install_args();
  reinstall["reinstall"] = true;
  ASSERT_TRUE(app.dispatcher.call("install", install_args()));
  ASSERT_TRUE(app.dispatcher.call("install", reinstall));
  ASSERT_EQ(world->runs.size(), 2u);
  EXPECT_FALSE(world->runs[0].reinstall);
  EXPECT_TRUE(world->runs[1].reinstall);
}

// A window started with a result file writes it at the end of each run, as a silent run does.
TEST_F(DispatcherTest, AWindowRunWritesTheResultFileItWasGiven) {
  test::TempDir dir;
  StartUp start = test::start_up();
  start.result_path = dir / "result.json";
  test::FakeApp app(handle, world, start);
  world->run = [](const AppInfo&, RunEvents&, std::stop_token) -> Result<void> {
    return fail("Download failed", ErrorKind::network, "Connection refused: https://h/x.7z");
  };
  ASSERT_TRUE(app.dispatcher.call("install", install_args()));
  auto doc = nlohmann::json::parse(test::read_file(dir / "result.json"));
  EXPECT_EQ(doc["outcome"], "failed");
  EXPECT_EQ(doc["kind"], "network");
  EXPECT_EQ(doc["exit_code"], 3);
  EXPECT_EQ(doc["cause"], "Connection refused: https://h/x.7z");

  world->run = [](const AppInfo&, RunEvents&, std::stop_token) -> Result<void> { return {}; };
  ASSERT_TRUE(app.dispatcher.call("install", install_args()));
  doc = nlohmann::json::parse(test::read_file(dir / "result.json"));
  EXPECT_EQ(doc["outcome"], "installed");
  EXPECT_EQ(doc["exit_code"], 0);
  EXPECT_EQ(doc["install_path"], "/home/tester/Applications/Tamrisk Clipway.app");
}

// An administrator's folder (--install-dir, or the managed policy's) is what init offers and
// where every run installs, whatever folder the page sends.
TEST_F(DispatcherTest, AnAdministratorsFolderIsOfferedAndAlwaysUsed) {
  test::TempDir dir;
  StartUp start = test::start_up();
  start.install_dir = dir.path();
  test::FakeApp app(handle, world, start);
  auto init = app.dispatcher.call(
      "init",
      {{"name", "Tamrisk Clipway"}, {"appId", "com.tamrisk.clipway"}, {"company", "Tamrisk"}});
  ASSERT_TRUE(init);
  EXPECT_NE(init->dump().find((dir / "Tamrisk Clipway.app").string()), std::string::npos)
      << init->dump();
  json chosen = install_args();
  chosen["installDir"] = "/home/tester/Desktop/Tamrisk Clipway.app";
  ASSERT_TRUE(app.dispatcher.call("install", chosen));
  ASSERT_EQ(world->runs.size(), 1u);
  ASSERT_TRUE(world->runs[0].install_dir);
  EXPECT_EQ(*world->runs[0].install_dir, dir.path());
}

TEST_F(DispatcherTest, InstallFailureReportsWithTheFetchedAddressThenEmits) {
  test::LogCapture log(log::Level::Info);
  world->bug_report_address = "https://bugreport.example/upload";
  FakeWorld* w = world.get();  // a shared_ptr here would make world own itself
  world->run = [w](const AppInfo&, RunEvents&, std::stop_token) -> Result<void> {
    // Fail only once the background fetch has filled the slot, so the report is due.
    w->wait_until([&] { return !w->fetches.empty(); });
    return fail("Download failed");
  };
  test::FakeApp app(handle, world);
  Dispatcher& d = app.dispatcher;
  ASSERT_TRUE(d.call("install", install_args()));
  EXPECT_EQ(
      handle.emitted("install_finished"),
      std::vector<std::string>{
          R"({"error":true,"message":"Download failed","kind":"internal","detail":null,"context":null})"});
  ASSERT_EQ(world->reports.size(), 1u);
  // The fetch may still hold the lock at that instant; then the report is skipped, not waited for.
  EXPECT_TRUE(world->reports[0] == "https://bugreport.example/upload" ||
              world->reports[0] == "<locked>");
  EXPECT_TRUE(world->opened.empty());
  EXPECT_FALSE(app.commands.install_running());
  EXPECT_TRUE(log.contains("[ERROR][kestrel] failed to install app: Download failed\n"))
      << log.text();
}

TEST_F(DispatcherTest, FailureKindAndContextReachInstallFinished) {
  struct Case {
    Error error;
    std::string payload;
  };
  Error tls("Download failed", ErrorKind::tls, "certificate verify failed");
  tls.host = "dl.tamrisk.example";
  tls.issuer = "Corp \"Inspect\" CA";
  Error disk("No space left", ErrorKind::disk_full, "write /x: No space left on device");
  disk.required_bytes = 1500000000;
  Error proxy("Download failed", ErrorKind::proxy,
              "407 from http://bob:s3cret@proxy.example:3128 for https://dl.example/x.zip");
  proxy.status = 407;
  proxy.host = "proxy.example";
  Error checksum("checksum mismatch", ErrorKind::checksum, "installer: ab != cd");
  checksum.host = "dl2.tamrisk.example";
  checksum.url = "https://mirror:pw@dl2.tamrisk.example/clipway/TamriskClipway-1.2.0.7z";
  checksum.file = "TamriskClipway-1.2.0.7z";
  checksum.app_url = "https://u:p@dl.tamrisk.example/clipway/TamriskClipway-1.2.0.7z";
  const Case cases[] = {
      {Error("Failed to parse yml", ErrorKind::network,
             "Connection refused: https://user:pw@dl.example/latest-mac.yml"),
       R"({"error":true,"message":"Failed to parse yml","kind":"network","detail":"Connection refused: https://dl.example/latest-mac.yml","context":null})"},
      {tls,
       R"({"error":true,"message":"Download failed","kind":"tls","detail":"certificate verify failed","context":{"host":"dl.tamrisk.example","issuer":"Corp \"Inspect\" CA"}})"},
      {disk,
       R"({"error":true,"message":"No space left","kind":"disk_full","detail":"write /x: No space left on device","context":{"required_bytes":1500000000}})"},
      {proxy,
       R"({"error":true,"message":"Download failed","kind":"proxy","detail":"407 from http://proxy.example:3128 for https://dl.example/x.zip","context":{"host":"proxy.example","status":407}})"},
      {checksum,
       R"({"error":true,"message":"checksum mismatch","kind":"checksum","detail":"installer: ab != cd","context":{"host":"dl2.tamrisk.example","url":"https://dl2.tamrisk.example/clipway/TamriskClipway-1.2.0.7z","file":"TamriskClipway-1.2.0.7z","app_url":"https://dl.tamrisk.example/clipway/TamriskClipway-1.2.0.7z"}})"},
      {Error("Another installation is running", ErrorKind::busy),
       R"({"error":true,"message":"Another installation is running","kind":"busy","detail":null,"context":null})"},
      {Error("Quit Tamrisk Clipway", ErrorKind::app_running, "pid 42"),
       R"({"error":true,"message":"Quit Tamrisk Clipway","kind":"app_running","detail":"pid 42","context":null})"},
  };
  for (const Case& c : cases) {
    test::RecordingHandle h;
    world->run = [&](const AppInfo&, RunEvents&, std::stop_token) -> Result<void> {
      return fail(c.error);
    };
    test::FakeApp app(h, world);
    ASSERT_TRUE(app.dispatcher.call("install", install_args()));
    EXPECT_EQ(h.emitted("install_finished"), std::vector<std::string>{c.payload});
  }
}

TEST_F(DispatcherTest, ErrorStatisticsLoseCredentialsAndTheHomeFolder) {
  test::FakeApp app(handle, world);
  Dispatcher& d = app.dispatcher;
  json args = tracer_args("Error");
  args["detail"] =
      "Download failed [network] https://u:p@dl.example/a.zip /home/tester/Library/x.log";
  ASSERT_TRUE(d.call("post_state_to_tracer", args));
  app.commands.wait_for_statistics();
  EXPECT_EQ(world->statistics.back(),
            "error|com.tamrisk.clipway|dev|video|Download failed [network] "
            "https://dl.example/a.zip ~/Library/x.log");
}

// A temp HOME with a product data folder, for the folder choice and the shortcut; the records
// there are the installer's own.
struct PlacementTest : Fixture {
  test::TempDir home{"kestrel-app-home"};
  std::filesystem::path data = home / ".local/share/Tamrisk Clipway";
  test::FakeServices fakes{world};
  ProductRecords records{fakes};
  Commands commands{handle, AppServices{fakes, fakes, records, fakes}, test::start_up()};
  Dispatcher d{commands};
  PlacementTest() {
    fakes.home_dir = home.path();
    fakes.data_dir = data;
  }
  std::string offered() {
    auto answer = d.call("init", {{"name", "Tamrisk Clipway"}, {"appId", "x"}, {"company", ""}});
    return json::parse(answer->get<std::string>())["installDir"].get<std::string>();
  }
  json install_in(std::string dir, bool shortcut = false) {
    json args = install_args();
    args["installDir"] = std::move(dir);
    args["createShortcut"] = shortcut;
    return args;
  }
};

TEST_F(PlacementTest, ChosenFolderIsUsedRecordedAndOfferedAgain) {
  const std::string standard = (home / "Applications/Tamrisk Clipway.app").string();
  EXPECT_EQ(offered(), standard);

  struct Case {
    std::string install_dir;  // as the page sends it
    std::optional<std::string> target_dir;
    std::string bundle;  // opened, recorded and offered next
  };
  const std::string apps = (home / "Apps").string();
  const Case cases[] = {
      {"", std::nullopt, standard},
      {apps, apps, apps + "/Tamrisk Clipway.app"},
      {"", apps, apps + "/Tamrisk Clipway.app"},  // the recorded folder is the default now
      {apps + "/Tamrisk Clipway.app/", apps, apps + "/Tamrisk Clipway.app"},
      {apps + "/x/../Other", apps + "/Other", apps + "/Other/Tamrisk Clipway.app"},
      {home.path().string() + "/Applications", std::nullopt, standard},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.install_dir);
    world->runs.clear();
    world->opened.clear();
    ASSERT_TRUE(d.call("install", install_in(c.install_dir)));
    ASSERT_EQ(world->runs.size(), 1u);
    EXPECT_EQ(world->runs[0].install_dir.has_value(), c.target_dir.has_value());
    if (c.target_dir && world->runs[0].install_dir) {
      EXPECT_EQ(world->runs[0].install_dir->string(), *c.target_dir);
    }
    EXPECT_EQ(world->opened, std::vector<std::string>{c.bundle});
    EXPECT_EQ(offered(), c.bundle);
  }
  EXPECT_EQ(json::parse(test::read_file(data / "install-location.json")),
            json({{"installDir", standard}}));
  // Only the record is left in the folder: the temporary file was renamed over it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data), {}), 1);
}

TEST_F(PlacementTest, ARelativeFolderFailsTheRunAndADamagedRecordIsIgnored) {
  ASSERT_TRUE(d.call("install", install_in("Apps")));
  EXPECT_TRUE(world->runs.empty());
  const auto finished = handle.emitted("install_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(json::parse(finished[0])["kind"], "permission");
  EXPECT_FALSE(commands.install_running());

  for (const char* record : {"{", R"({"installDir":"relative/Tamrisk Clipway.app"})",
                             R"({"installDir":"/opt/NotThis.app"})", R"({"installDir":7})"}) {
    test::write_file(data / "install-location.json", record);
    EXPECT_EQ(offered(), (home / "Applications/Tamrisk Clipway.app").string()) << record;
  }
}

TEST_F(PlacementTest, ShortcutLinksTheBundleAndReplacesOnlyItsOwnLink) {
  namespace fs = std::filesystem;
  const fs::path link = home / "Desktop/Tamrisk Clipway.app";

  // No Desktop yet: it is created.
  ASSERT_TRUE(d.call("install", install_in((home / "A").string(), true)));
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), home / "A/Tamrisk Clipway.app");

  // Our link to an earlier folder is replaced.
  ASSERT_TRUE(d.call("install", install_in((home / "B").string(), true)));
  EXPECT_EQ(fs::read_symlink(link), home / "B/Tamrisk Clipway.app");

  // Without the box ticked nothing changes; a failed run makes none.
  ASSERT_TRUE(d.call("install", install_in((home / "C").string(), false)));
  EXPECT_EQ(fs::read_symlink(link), home / "B/Tamrisk Clipway.app");
  world->run = [](const AppInfo&, RunEvents&, std::stop_token) -> Result<void> {
    return fail("x");
  };
  ASSERT_TRUE(d.call("install", install_in((home / "D").string(), true)));
  EXPECT_EQ(fs::read_symlink(link), home / "B/Tamrisk Clipway.app");
  world->run = [](const AppInfo&, RunEvents&, std::stop_token) -> Result<void> { return {}; };

  // A real folder or someone else's link under that name is left alone; the run still succeeds.
  fs::remove(link);
  test::write_file(link / "mine.txt", "keep");
  fs::create_symlink(home / "elsewhere", home / "Desktop/other");
  ASSERT_TRUE(d.call("install", install_in((home / "E").string(), true)));
  EXPECT_EQ(test::read_file(link / "mine.txt"), "keep");
  fs::remove_all(link);
  fs::create_symlink(home / "elsewhere", link);
  ASSERT_TRUE(d.call("install", install_in((home / "E").string(), true)));
  EXPECT_EQ(fs::read_symlink(link), home / "elsewhere");
  EXPECT_NE(handle.emitted("install_finished").back().find(R"("error":false)"), std::string::npos);
}

TEST_F(DispatcherTest, SecondInstallDuringARunIsANoOpAndLaterInstallsWork) {
  std::latch started(1);
  std::latch release(1);
  std::atomic<int> entered{0};
  hold_first_run(started, release, entered);
  test::FakeApp app(handle, world);
  Dispatcher& d = app.dispatcher;
  std::thread first([&] { EXPECT_TRUE(d.call("install", install_args())); });
  started.wait();
  // Several concurrent attempts while the first runs: every one answers null at once.
  std::vector<std::thread> others;
  for (int i = 0; i < 8; ++i) {
    others.emplace_back([&] {
      auto answer = d.call("install", install_args());
      ASSERT_TRUE(answer);
      EXPECT_TRUE(answer->is_null());
    });
  }
  for (auto& t : others) {
    t.join();
  }
  EXPECT_EQ(entered.load(), 1);
  EXPECT_TRUE(handle.emitted("install_finished").empty());
  // The first call's configuration fetch runs on a task of its own and may not have begun yet.
  world->wait_until([&] { return !world->fetches.empty(); });
  EXPECT_EQ(world->fetches.size(), 1u);
  release.count_down();
  first.join();
  EXPECT_EQ(handle.emitted("install_finished").size(), 1u);

  ASSERT_TRUE(d.call("install", install_args()));
  EXPECT_EQ(entered.load(), 2);
  EXPECT_EQ(handle.emitted("install_finished").size(), 2u);
}

// RUNNING_INSTALL belongs to the commands: dispatchers over the same commands, and a caller of
// their install service with events of its own, install one at a time, while commands of their
// own are not held back.
TEST_F(DispatcherTest, OneCommandsInstallsOneAtATime) {
  std::latch started(1);
  std::latch release(1);
  std::atomic<int> entered{0};
  hold_first_run(started, release, entered);
  test::FakeApp shared(handle, world);
  Dispatcher second(shared.commands);
  test::FakeApp apart(handle, world);
  std::thread running([&] { EXPECT_TRUE(shared.dispatcher.call("install", install_args())); });
  started.wait();
  EXPECT_TRUE(shared.commands.install_running());
  EXPECT_FALSE(apart.commands.install_running());
  ASSERT_TRUE(second.call("install", install_args()));
  test::RecordingHandle other;
  PageEvents events(other);
  EXPECT_EQ(shared.commands.installs().install(InstallRequest{}, events).ended,
            InstallOutcome::Ended::refused);
  EXPECT_TRUE(other.calls().empty());
  EXPECT_EQ(entered.load(), 1);
  ASSERT_TRUE(apart.dispatcher.call("install", install_args()));
  EXPECT_EQ(entered.load(), 2);
  release.count_down();
  running.join();
  EXPECT_FALSE(shared.commands.install_running());
}

// However the run ends, the guard is released: a run that throws leaves later installs free.
TEST_F(DispatcherTest, ARunThatThrowsReleasesTheGuard) {
  world->run = [](const AppInfo&, RunEvents&, std::stop_token) -> Result<void> {
    throw std::runtime_error("engine fault");
  };
  test::FakeApp app(handle, world);
  Dispatcher& d = app.dispatcher;
  EXPECT_THROW((void)d.call("install", install_args()), std::runtime_error);
  EXPECT_FALSE(app.commands.install_running());
  world->run = [](const AppInfo&, RunEvents&, std::stop_token) -> Result<void> { return {}; };
  ASSERT_TRUE(d.call("install", install_args()));
  EXPECT_EQ(world->runs.size(), 2u);
  EXPECT_EQ(handle.emitted("install_finished").size(), 1u);
}

TEST_F(DispatcherTest, SimultaneousInstallsStartExactlyOneRun) {
  std::atomic<int> runs{0};
  std::atomic<int> refused{0};
  // The run lasts until every other call has been answered, however late a thread gets there.
  world->run = [&](const AppInfo&, RunEvents&, std::stop_token) -> Result<void> {
    ++runs;
    for (int seen = refused.load(); seen < 7; seen = refused.load()) {
      refused.wait(seen);
    }
    return {};
  };
  test::FakeApp app(handle, world);
  Dispatcher& d = app.dispatcher;
  std::latch go(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      go.wait();
      (void)d.call("install", install_args());
      ++refused;
      refused.notify_all();
    });
  }
  go.count_down();
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(handle.emitted("install_finished").size(), 1u);
}

TEST_F(DispatcherTest, PostStateMapsStatesAndNavigatesTheTracer) {
  const std::pair<std::string, std::string> known[] = {
      {"Startup", "startup"},    {"Parsing", "parse"},   {"Downloading", "download"},
      {"Installing", "install"}, {"Success", "success"}, {"Error", "error"},
      {"Quit", "quit"},          {"Paused", "pause"},    {"Cancelled", "cancel"}};
  test::FakeApp app(handle, world);
  Dispatcher& d = app.dispatcher;
  for (const auto& [state, type] : known) {
    ASSERT_TRUE(d.call("post_state_to_tracer", tracer_args(state)));
    app.commands.wait_for_statistics();
    EXPECT_EQ(world->statistics.back(), type + "|com.tamrisk.clipway|dev|video|d");
  }
  EXPECT_EQ(world->statistics.size(), 9u);
  EXPECT_TRUE(handle.calls().empty()) << "an empty url leaves the trace window alone";
}

TEST_F(DispatcherTest, UnknownStateIsLoggedNotPostedButStillNavigates) {
  test::LogCapture log(log::Level::Info);
  test::FakeApp app(handle, world);
  Dispatcher& d = app.dispatcher;
  for (const char* state : {"Complete", "parsing"}) {
    ASSERT_TRUE(d.call("post_state_to_tracer", tracer_args(state, "https://t.example/x")));
    EXPECT_TRUE(log.contains(std::string("[WARN][kestrel] Unknown state: ") + state + "\n"));
  }
  app.commands.wait_for_statistics();
  EXPECT_TRUE(world->statistics.empty());
  const auto calls = handle.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].what, "eval");
  EXPECT_EQ(calls[0].label, "TRACER_WINDOW");
  EXPECT_EQ(calls[0].text, R"(window.location.replace("https://t.example/x"))");
  EXPECT_TRUE(log.contains("[INFO][kestrel] postStateToTracker Complete,  https://t.example/x\n"));
}

// A statistics server that does not answer: the reports still navigate at once and in the order
// they came, only one post is under way at a time, and every record goes out once the server
// answers, even when the dispatcher goes away first.
TEST_F(DispatcherTest, StateReportsNavigateInOrderWhileTheServerIsSlow) {
  bool released = false;
  int posting = 0;
  int most_posting = 0;
  world->post = [this, &released, &posting, &most_posting](const StatisticsRecord& record) {
    std::unique_lock lock(world->mutex);
    most_posting = std::max(most_posting, ++posting);
    world->changed.notify_all();
    world->changed.wait(lock, [&] { return released; });
    --posting;
    world->statistics.push_back(record.type + "|" + record.detail);
    world->changed.notify_all();
  };
  const std::string states[] = {"Startup", "Parsing", "Downloading", "Installing"};
  std::vector<std::string> scripts;
  std::vector<std::string> records;
  {
    test::FakeApp app(handle, world);
    Dispatcher& d = app.dispatcher;
    for (int i = 0; i < 12; ++i) {
      const std::string url =
          "https://t.example/x?state=" + states[i % 4] + "&n=" + std::to_string(i);
      json args = tracer_args(states[i % 4], url);
      args["detail"] = std::to_string(i);
      ASSERT_TRUE(d.call("post_state_to_tracer", args));
      scripts.push_back(navigate_script(url));
      records.push_back(std::string(*statistics_type(states[i % 4])) + "|" + std::to_string(i));
    }
    const auto calls = handle.calls();
    ASSERT_EQ(calls.size(), scripts.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].label, "TRACER_WINDOW");
      EXPECT_EQ(calls[i].text, scripts[i]);
    }
    world->wait_until([&] { return posting == 1; });
    world->locked([&] {
      EXPECT_TRUE(world->statistics.empty());
      released = true;
    });
  }
  // The commands are gone: every record was posted before their destructor returned.
  std::lock_guard lock(world->mutex);
  EXPECT_EQ(most_posting, 1);
  auto posted = world->statistics;
  std::sort(posted.begin(), posted.end());
  std::sort(records.begin(), records.end());
  EXPECT_EQ(posted, records);
}

// A statistics server that holds the first post: the records behind it wait up to the cap, the
// next is dropped with a log line, and the waiting ones still go out once the server answers.
TEST_F(DispatcherTest, StatisticsBeyondTheCapAreDroppedAndLogged) {
  test::LogCapture log(log::Level::Info);
  bool released = false;
  int started = 0;
  world->post = [this, &released, &started](const StatisticsRecord& record) {
    std::unique_lock lock(world->mutex);
    ++started;
    world->changed.notify_all();
    world->changed.wait(lock, [&] { return released; });
    world->statistics.push_back(record.type);
  };
  test::FakeApp app(handle, world);
  Dispatcher& d = app.dispatcher;
  ASSERT_TRUE(d.call("post_state_to_tracer", tracer_args("Startup")));
  world->wait_until([&] { return started == 1; });  // in flight: no longer waiting
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(d.call("post_state_to_tracer", tracer_args("Downloading")));
  }
  EXPECT_FALSE(log.contains("one more is dropped")) << log.text();
  ASSERT_TRUE(d.call("post_state_to_tracer", tracer_args("Quit")));
  EXPECT_TRUE(
      log.contains("[WARN][kestrel] 64 statistics records are waiting, one more is "
                   "dropped\n"))
      << log.text();
  world->locked([&] { released = true; });
  app.commands.wait_for_statistics();
  std::lock_guard lock(world->mutex);
  EXPECT_EQ(world->statistics.size(), 65u);
  EXPECT_EQ(world->statistics.front(), "startup");
  EXPECT_EQ(std::count(world->statistics.begin(), world->statistics.end(), "quit"), 0);
}

// A post that throws is logged; the records after it are still posted.
TEST_F(DispatcherTest, AFailingStatisticsPostStopsNothing) {
  test::LogCapture log(log::Level::Info);
  FakeWorld* w = world.get();  // a shared_ptr here would make world own itself
  world->post = [w](const StatisticsRecord& record) {
    if (record.type == "startup") {
      throw std::runtime_error("no route");
    }
    w->record_statistics(record);
  };
  test::FakeApp app(handle, world);
  Dispatcher& d = app.dispatcher;
  ASSERT_TRUE(d.call("post_state_to_tracer", tracer_args("Startup")));
  ASSERT_TRUE(d.call("post_state_to_tracer", tracer_args("Parsing")));
  app.commands.wait_for_statistics();
  EXPECT_TRUE(log.contains("[WARN][kestrel] statistics post failed: no route\n")) << log.text();
  EXPECT_EQ(world->statistics, std::vector<std::string>{"parse|com.tamrisk.clipway|dev|video|d"});
}

TEST(NavigateScript, UrlIsAlwaysOneSafeStringLiteral) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://t.example/a?state=Startup&nocache=1",
       R"(window.location.replace("https://t.example/a?state=Startup&nocache=1"))"},
      {"x'); alert(1); ('", R"(window.location.replace("x'); alert(1); ('"))"},
      {"x\"); alert(1); (\"", R"(window.location.replace("x\"); alert(1); (\""))"},
      {"a\\\"b", R"(window.location.replace("a\\\"b"))"},
      {"a\nb\rc\td", R"(window.location.replace("a\nb\rc\td"))"},
      {"a\u2028b\u2029c", R"(window.location.replace("a\u2028b\u2029c"))"},
      {"</script><script>x()</script>",
       R"(window.location.replace("<\/script><script>x()<\/script>"))"},
      {std::string("a\0b", 3), R"(window.location.replace("a\u0000b"))"},
  };
  for (const auto& [url, script] : cases) {
    EXPECT_EQ(navigate_script(url), script);
    // Whatever the url, the argument reads back as exactly that url.
    const std::string literal = script.substr(24, script.size() - 25);
    EXPECT_EQ(json::parse(literal).get<std::string>(), url);
  }
}

TEST_F(DispatcherTest, QuitClosesTheWindowThenExitsAfterTheDelay) {
  test::LogCapture log(log::Level::Info);
  test::FakeApp app(handle, world);
  Dispatcher& d = app.dispatcher;
  (void)d.call("quit_app", json::object());
  const auto calls = handle.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].what, "close_window");
  EXPECT_EQ(calls[0].label, "main");
  EXPECT_EQ(calls[1].what, "exit");
  EXPECT_EQ(calls[1].text, "0");
  EXPECT_GE(calls[1].at - calls[0].at, std::chrono::milliseconds(60));
  EXPECT_TRUE(log.contains("[INFO][kestrel] quit app\n"));
}

TEST(DispatcherDefaults, QuitWaitsOneAndAHalfSeconds) {
  EXPECT_EQ(StartUp{}.quit_delay, std::chrono::milliseconds(1500));
  EXPECT_EQ(resolve_start_up(CliOptions{}, product_settings()).quit_delay,
            std::chrono::milliseconds(1500));
}

// The feed address is settled once, at start-up, from the command line and the environment as
// they were then: every later install uses it, whatever the environment says by then, and the
// lines that tell how it was found are written at start-up, not in the middle of a run.
TEST_F(DispatcherTest, TheFeedOverrideIsResolvedAtStartUp) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;
    std::string feed;  // what the run gets
  };
  const std::string page_feed = install_args()["feedUrl"];
  const Case cases[] = {
      {{"kestrel"}, std::nullopt, page_feed},
      {{"kestrel"}, "https://env.example/feed/", "https://env.example/feed/latest-mac.yml"},
      {{"kestrel", "--feed-url", "/srv/offline/"},
       "https://env.example/latest-mac.yml",
       "/srv/offline/latest-mac.yml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    test::RecordingHandle h;
    world->runs.clear();
    StartUp start;
    {
      test::ScopedEnv feed("FEED_URL", c.env);
      test::LogCapture log(log::Level::Info);
      start = resolve_start_up(*parse_cli(c.args), product_settings());
      EXPECT_EQ(log.contains("get feed url from env: "), c.env.has_value()) << log.text();
    }
    test::ScopedEnv later("FEED_URL", "https://later.example/latest-mac.yml");
    test::LogCapture log(log::Level::Info);
    test::FakeApp app(h, world, start);
    ASSERT_TRUE(app.dispatcher.call("install", install_args()));
    ASSERT_TRUE(app.dispatcher.call("install", install_args()));
    ASSERT_EQ(world->runs.size(), 2u);
    EXPECT_EQ(world->runs[0].feed_url, c.feed);
    EXPECT_EQ(world->runs[1].feed_url, c.feed);
    EXPECT_FALSE(log.contains("get feed url from env")) << log.text();
    EXPECT_TRUE(log.contains("feed " + c.feed + "\n")) << log.text();
  }
}

// cancel() reaches the run in progress through its stop token, and only that run: with no run it
// does nothing, and the next run starts unstopped.
TEST_F(DispatcherTest, CancelStopsTheRunInProgressOnly) {
  std::latch started(1);
  world->run = [&started](const AppInfo&, RunEvents&, std::stop_token stop) -> Result<void> {
    if (stop.stop_requested()) {
      return fail("stopped before it began", ErrorKind::cancelled);
    }
    wait_for_stop(started, stop);
    return fail(Error("The installation was stopped", ErrorKind::cancelled));
  };
  test::FakeApp app(handle, world);
  app.commands.installs().cancel();  // nothing runs: nothing to stop, nothing kept
  std::thread running([&] { EXPECT_TRUE(app.dispatcher.call("install", install_args())); });
  started.wait();
  app.commands.installs().cancel();
  running.join();
  EXPECT_FALSE(app.commands.install_running());
  EXPECT_EQ(
      handle.emitted("install_finished"),
      std::vector<std::string>{
          R"({"error":true,"message":"The installation was stopped","kind":"cancelled","detail":null,"context":null})"});

  world->run = [](const AppInfo&, RunEvents&, std::stop_token stop) -> Result<void> {
    EXPECT_FALSE(stop.stop_requested());
    return {};
  };
  ASSERT_TRUE(app.dispatcher.call("install", install_args()));
  EXPECT_EQ(handle.emitted("install_finished").size(), 2u);
  EXPECT_NE(handle.emitted("install_finished").back().find(R"("error":false)"), std::string::npos);
}

}  // namespace
}  // namespace kestrel

namespace kestrel {
namespace {

// Statistics and bug-report servers that accept and never answer: a finished run's install call
// returns and the statistics wait ends (the records dropped and logged) without waiting for them,
// on the real report code and HTTP client.
TEST_F(DispatcherTest, SilentReportServersDoNotHoldAFinishedRun) {
  test::FaultServer silent({.routes = {{"/*", {{"stall_before_headers", 170}}}}, .https = true});
  ASSERT_TRUE(silent.ok());
  Settings settings = product_settings();
  settings.ca_file = test::test_ca().ca_file.string();
  settings.statistics_hosts = {{"video", silent.host()}};
  settings.bug_report_host = silent.host();
  settings.report_connect_timeout = std::chrono::seconds(150);
  settings.report_total_timeout = std::chrono::seconds(150);
  test::FakeServices fakes(world);
  ProductReports reports(settings);
  test::LogCapture log(log::Level::Info);
  {
    Commands commands(handle, AppServices{fakes, reports, fakes, fakes}, test::start_up());
    Dispatcher d(commands);
    ASSERT_TRUE(d.call("install", install_args()));
    ASSERT_TRUE(d.call("post_state_to_tracer", tracer_args("Success")));
    ASSERT_TRUE(d.call("post_state_to_tracer", tracer_args("Quit")));
    commands.wait_for_statistics();
    EXPECT_TRUE(log.contains("statistics: 2 record(s) not posted after 2 s are dropped"));
  }
  // The statistics post reached the server, which never answered.
  EXPECT_GE(silent.requests().size(), 1u);
}

}  // namespace
}  // namespace kestrel

namespace kestrel {
namespace {

// The page's Cancel through the dispatcher: answered at once on the delivering thread, the run
// hears it through its stop token and ends as it decides (here: kind cancelled); without a run
// the call answers and nothing happens.
TEST_F(DispatcherTest, CancelInstallStopsTheRunAndIsHarmlessWithout) {
  test::LogCapture log(log::Level::Info);
  std::latch started(1);
  world->run = [&started](const AppInfo&, RunEvents&, std::stop_token stop) -> Result<void> {
    wait_for_stop(started, stop);
    return fail(Error("the installation was cancelled", ErrorKind::cancelled));
  };
  test::FakeApp app(handle, world);
  auto idle = app.dispatcher.call("cancel_install", json::object());
  ASSERT_TRUE(idle);
  EXPECT_TRUE(idle->is_null());
  EXPECT_TRUE(handle.calls().empty());
  EXPECT_TRUE(log.contains("[INFO][kestrel] cancel install: no installation is running\n"));

  std::thread running([&] { EXPECT_TRUE(app.dispatcher.call("install", install_args())); });
  started.wait();
  auto answer = app.dispatcher.call("cancel_install", json::object());
  running.join();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(
      handle.emitted("install_finished"),
      std::vector<std::string>{
          R"({"error":true,"message":"the installation was cancelled","kind":"cancelled","detail":null,"context":null})"});
  EXPECT_TRUE(log.contains("[INFO][kestrel] cancel install\n"));
  EXPECT_TRUE(world->reports.empty()) << "a stop the user asked for sent the log to the maker";
}

// The opener's argv as it was asked for, or a failure of our choosing.
class RecordingOpener final : public ProcessRunner {
 public:
  Result<ProcessOutput> run(std::span<const std::string> argv, const ProcessOptions&) override {
    calls.emplace_back(argv.begin(), argv.end());
    if (!start_error.empty()) {
      return fail(start_error);
    }
    ProcessOutput out;
    out.exit_code = exit_code;
    out.err = "no browser";
    return out;
  }
  std::vector<std::vector<std::string>> calls;
  std::string start_error;
  int exit_code = 0;
};

struct OpenUrlTest : Fixture {
  RecordingOpener opener;
  test::FakeServices fakes{world};
  Commands commands{handle, fakes.services(), test::start_up(), opener};
  Dispatcher dispatcher{commands};
};

TEST_F(OpenUrlTest, OnlyHttpAddressesWithoutCredentialsReachTheOpener) {
  struct Case {
    std::string url;
    std::string opened;  // the address handed to the opener; empty: refused, nothing started
  };
  const Case cases[] = {
      {"https://dl.tamrisk.example/clipway/TamriskClipway-1.2.0.7z",
       "https://dl.tamrisk.example/clipway/TamriskClipway-1.2.0.7z"},
      {"http://support.tamrisk.example", "http://support.tamrisk.example/"},
      {"HTTPS://Dl.Tamrisk.Example/a%20b.zip?x=1#top",
       "https://dl.tamrisk.example/a%20b.zip?x=1#top"},
      {"https://127.0.0.1:8443/x", "https://127.0.0.1:8443/x"},
      {"file:///etc/passwd", ""},
      {"javascript:alert(1)", ""},
      {"data:text/html,<script>alert(1)</script>", ""},
      {"ftp://dl.tamrisk.example/a.zip", ""},
      {"smb://server/share", ""},
      {"https://user:secret@dl.tamrisk.example/a.zip", ""},
      {"https://user@dl.tamrisk.example/a.zip", ""},
      {"https://dl.tamrisk.example/a.zip\n--help", ""},
      {"https://dl.tamrisk.example/a b.zip", ""},
      {" https://dl.tamrisk.example/", ""},
      {"--version", ""},
      {"/Applications/Tamrisk Clipway.app", ""},
      {"", ""},
      {"https://dl.tamrisk.example/\xff", ""},
      {"https://dl.tamrisk.example/" + std::string(5000, 'a'), ""},
  };
  for (const Case& c : cases) {
    opener.calls.clear();
    auto answer = dispatcher.call("open_url", {{"url", c.url}});
    if (c.opened.empty()) {
      ASSERT_FALSE(answer) << c.url;
      EXPECT_TRUE(answer.error().text().starts_with("the address cannot be opened: "))
          << answer.error().text();
      EXPECT_TRUE(opener.calls.empty()) << c.url;
    } else {
      ASSERT_TRUE(answer) << c.url << ": " << answer.error().text();
      EXPECT_TRUE(answer->is_null());
      EXPECT_EQ(opener.calls, (std::vector<std::vector<std::string>>{{"xdg-open", c.opened}}))
          << c.url;
    }
  }
}

// The page opens Details when the call fails, so an opener that did not do its work must say so.
TEST_F(OpenUrlTest, AnOpenerThatFailsIsAnError) {
  const std::string url = "https://dl.tamrisk.example/a.zip";
  opener.start_error = "No such file or directory";
  auto not_started = dispatcher.call("open_url", {{"url", url}});
  ASSERT_FALSE(not_started);
  EXPECT_EQ(not_started.error().text(), "xdg-open could not be started: No such file or directory");
  opener.start_error.clear();
  opener.exit_code = 3;
  auto failed = dispatcher.call("open_url", {{"url", url}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "xdg-open could not open the address (exit status 3)");
  EXPECT_EQ(opener.calls.size(), 2u);
}

// The application's address reaches the page with a failure of the run that read the feed, then
// with init and with a later failure that came before the feed.
TEST_F(DispatcherTest, TheApplicationAddressIsKeptForInitAndLaterFailures) {
  const std::string app_url = "https://dl.tamrisk.example/clipway/TamriskClipway-1.2.0.7z";
  test::FakeApp app(handle, world);
  auto init_args = json{{"name", "Tamrisk Clipway"}, {"appId", "x"}, {"company", ""}};
  EXPECT_EQ(json::parse(app.dispatcher.call("init", init_args)->get<std::string>()).count("appUrl"),
            0u);
  world->run = [&](const AppInfo&, RunEvents&, std::stop_token) -> Result<void> {
    Error e("Download failed", ErrorKind::http, "HTTP status 404");
    e.status = 404;
    e.app_url = app_url;
    return fail(e);
  };
  ASSERT_TRUE(app.dispatcher.call("install", install_args()));
  world->run = [](const AppInfo&, RunEvents&, std::stop_token) -> Result<void> {
    return fail("Failed to parse yml", ErrorKind::network, "Could not resolve host");
  };
  ASSERT_TRUE(app.dispatcher.call("install", install_args()));
  const auto finished = handle.emitted("install_finished");
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(json::parse(finished[0])["context"], (json{{"status", 404}, {"app_url", app_url}}));
  EXPECT_EQ(json::parse(finished[1])["context"], (json{{"app_url", app_url}}));
  EXPECT_EQ(json::parse(app.dispatcher.call("init", init_args)->get<std::string>())["appUrl"],
            app_url);
}

}  // namespace
}  // namespace kestrel

namespace kestrel {
namespace {

ErrorReport fake_report(std::string tag) {
  return {.guid = tag + "-guid",
          .log_text = tag + " log, redacted",
          .content_type = "multipart/form-data; boundary=b",
          .body = tag + " body of some bytes",
          .sha256 = tag + "-sha"};
}

// The error's Details: the report uploaded for the last failed run, else the one that would be
// (asked for that run's app with the installer's version), else off. A run the user cancelled is
// no failure to report, and an earlier failure's report stays on show after it.
TEST_F(DispatcherTest, ErrorReportPreviewShowsTheSentOrTheWouldBeReport) {
  struct Case {
    std::string name;
    std::string address;  // what the configuration fetch finds
    std::optional<ErrorReport> report_now;
    bool fails;
    json expected;
  };
  const Case cases[] = {
      {"nothing failed yet",
       "https://bugreport.example/upload",
       fake_report("now"),
       false,
       {{"sent", false}, {"off", true}}},
      {"uploaded",
       "https://bugreport.example/upload",
       fake_report("now"),
       true,
       {{"text", "sent log, redacted"},
        {"sha256", "sent-sha"},
        {"sent", true},
        {"bytes", std::string("sent body of some bytes").size()}}},
      {"no address: would be sent",
       "",
       fake_report("now"),
       true,
       {{"text", "now log, redacted"},
        {"sha256", "now-sha"},
        {"sent", false},
        {"bytes", std::string("now body of some bytes").size()}}},
      {"reports off", "", std::nullopt, true, {{"sent", false}, {"off", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world = std::make_shared<FakeWorld>();
    world->bug_report_address = c.address;
    world->uploaded_report = fake_report("sent");
    world->report_now = c.report_now;
    FakeWorld* w = world.get();
    const bool fails = c.fails;
    world->run = [w, fails](const AppInfo&, RunEvents&, std::stop_token) -> Result<void> {
      // Fail once the fetch has let go of the slot, so the failure path finds it free.
      w->wait_until([&] { return w->fetches_done > 0; });
      return fails ? fail("Download failed") : Result<void>{};
    };
    test::RecordingHandle h;
    test::FakeApp app(h, world);
    ASSERT_TRUE(app.dispatcher.call("install", install_args()));
    auto answer = app.dispatcher.call("error_report_preview", json::object());
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(*answer, c.expected);
    const bool asked_now = c.fails && c.address.empty();
    EXPECT_EQ(world->prepared, asked_now ? std::vector<std::string>{"com.tamrisk.clipway|Tamrisk "
                                                                    "Clipway|1.1.6"}
                                         : std::vector<std::string>{});
  }
}

TEST_F(DispatcherTest, ACancelledRunLeavesTheLastFailuresReport) {
  world->bug_report_address = "https://bugreport.example/upload";
  world->uploaded_report = fake_report("sent");
  FakeWorld* w = world.get();
  std::atomic<int> runs{0};
  world->run = [w, &runs](const AppInfo&, RunEvents&, std::stop_token) -> Result<void> {
    const int run = runs++;
    w->wait_until([&] { return w->fetches_done > run; });
    if (run == 0) {
      return fail("Download failed");
    }
    return fail(Error("Installation cancelled", ErrorKind::cancelled));
  };
  test::FakeApp app(handle, world);
  ASSERT_TRUE(app.dispatcher.call("install", install_args()));
  ASSERT_TRUE(app.dispatcher.call("install", install_args()));
  auto answer = app.dispatcher.call("error_report_preview", json::object());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value("sha256", ""), "sent-sha");
  EXPECT_EQ(answer->value("sent", false), true);
  EXPECT_EQ(world->reports.size(), 1u);  // the cancelled run reported nothing
}

}  // namespace
}  // namespace kestrel
