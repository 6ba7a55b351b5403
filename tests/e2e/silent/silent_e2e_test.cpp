// The real installer, end to end: `kestrel --silent` with a temp HOME against loopback servers.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "core/settings.h"
#include "e2e_support.h"
#include "system/disk.h"
#include "system/process.h"

namespace kestrel::e2e {
namespace {

using test::TempDir;

// Set-up commands (7z building a large archive) share the machine with other runs, so they get
// no time limit of their own: the test's limit catches a hang.
void run_or_fail_for_test(const std::vector<std::string>& argv) {
  auto result = run_process(argv);
  ASSERT_TRUE(result && result->success()) << render_argv(argv);
}

std::string gunzip(const std::string& data) {
  const Inflated inflated = gunzip_prefix(data);
  EXPECT_TRUE(inflated.complete);
  return inflated.text;
}

// The content of the multipart part named `name`, or nothing.
std::optional<std::string> form_part(const test::RecordedRequest& request,
                                     const std::string& name) {
  const auto type = request.header("content-type").value_or("");
  const auto at = type.find("boundary=");
  if (at == std::string::npos) {
    return std::nullopt;
  }
  std::string boundary = "--" + type.substr(at + 9);
  const std::string& body = request.body;
  const std::string marker = "name=\"" + name + "\"";
  const auto header = body.find(marker);
  if (header == std::string::npos) {
    return std::nullopt;
  }
  const auto start = body.find("\r\n\r\n", header) + 4;
  const auto end = body.find("\r\n" + boundary, start);
  return body.substr(start, end - start);
}

// The demo-like feed: an application bundle and two support components, one "node_modules".
struct Feed {
  TempDir dir{"kestrel-e2e-feed"};
  // No blank in the name: an offline feed takes the file name from the url undecoded.
  std::string app_file = "Tamrisk-Clipway-1.2.0.app.7z";
  std::vector<FeedComponent> components;

  // padding: bytes of incompressible data added to the bundle, to make its download take time.
  explicit Feed(std::size_t padding = 0) {
    TempDir work("kestrel-e2e-src");
    make_app_bundle(work / "app");
    if (padding > 0) {
      pad_app_bundle(work / "app", padding, 42);
    }
    make_7z(work / "app", dir / app_file);
    test::write_file(work / "nm/node_modules/left-pad/index.js", "module.exports = 1;\n");
    test::write_file(work / "nm/node_modules/left-pad/package.json", "{\"name\":\"left-pad\"}\n");
    make_7z(work / "nm", dir / "node_modules-2.0.1.7z");
    test::write_file(work / "ff/ffmpeg/bin/ffmpeg", "#!/bin/sh\necho ffmpeg\n");
    make_7z(work / "ff", dir / "ffmpeg-6.1.7z");
    components = {{"ffmpeg", "6.1", "ffmpeg-6.1.7z"},
                  {"node_modules", "2.0.1", "node_modules-2.0.1.7z"}};
    write();
  }

  // Offline feeds name their files by absolute addresses of which only the file name is used.
  void write(const std::string& base_url = "https://dl.tamrisk.example/clipway/") {
    write_feed(dir.path(), "1.2.0", app_file, components, base_url);
  }
};

std::string expected_record(const fs::path& home, const Feed& feed, const FeedComponent& c) {
  const fs::path dir = data_dir(home) / "com.tamrisk.clipway";
  nlohmann::ordered_json record = {{"role", c.role},
                                   {"version", c.version},
                                   {"size", fs::file_size(feed.dir / c.file)},
                                   {"md5", md5_hex(feed.dir / c.file)},
                                   {"path", (dir / c.role).string()}};
  return record.dump();
}

void expect_installed_bundle(const fs::path& home) {
  const fs::path app = home / "Applications/Tamrisk Clipway.app/Contents";
  EXPECT_EQ(test::read_file(app / "MacOS/Tamrisk Clipway"), "#!/bin/sh\necho 'Tamrisk Clipway'\n");
  const fs::path fw = app / "Frameworks/Clipway Core.framework";
  EXPECT_TRUE(fs::is_symlink(fw / "Versions/Current"));
  EXPECT_EQ(fs::read_symlink(fw / "Versions/Current"), "A");
  EXPECT_EQ(test::read_file(fw / "Clipway Core"), "core library\n");
}

class SilentInstall : public IsolatedRun {};

TEST_F(SilentInstall, FullOnlineRun) {
  Feed feed;
  test::NginxServer nginx({.root = feed.dir.path()});
  ASSERT_TRUE(nginx.ok());
  feed.write(nginx.https_url("/"));
  TempDir home("kestrel-e2e-home");

  const std::string feed_url = nginx.https_url("/latest-mac.yml");
  const RunResult run = run_kestrel(home.path(), {"--silent", "--feed-url", feed_url});
  ASSERT_EQ(run.code, 0) << run.err << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(contains(run.out, "100.0%")) << run.out;

  expect_installed_bundle(home.path());
  // Support components in place, their archives gone from the cache.
  const fs::path components = data_dir(home.path()) / "com.tamrisk.clipway";
  EXPECT_EQ(test::read_file(components / "ffmpeg/bin/ffmpeg"), "#!/bin/sh\necho ffmpeg\n");
  EXPECT_TRUE(fs::exists(components / "node_modules/left-pad/index.js"));
  EXPECT_EQ(tree(components / "installer-cache"), std::vector<std::string>{});

  // componments.json: compact, one exact record per role (the order of the roles is free).
  const std::string records = test::read_file(data_dir(home.path()) / "componments.json");
  const auto parsed = nlohmann::ordered_json::parse(records);
  EXPECT_EQ(parsed.dump(), records) << "one compact object";
  ASSERT_EQ(parsed.size(), 2u) << records;
  for (const auto& c : feed.components) {
    ASSERT_TRUE(parsed.contains(c.role)) << records;
    EXPECT_EQ(parsed[c.role].dump(), expected_record(home.path(), feed, c));
  }

  const std::string log = test::read_file(log_file(home.path()));
  for (const std::string& line :
       {"[INFO][kestrel] install video/halcyra/tamrisk, name: Tamrisk Clipway, "
        "com.tamrisk.clipway, feed " +
            feed_url + "\n",
        std::string("[INFO][kestrel::parser] start get feed info from ") + feed_url + "\n",
        std::string("[INFO][kestrel] get config finish, version: 1.2.0\n"),
        std::string("[INFO][kestrel] Download finished\n"),
        std::string("[INFO][kestrel] write components.json\n"),
        std::string("[INFO][kestrel] installer completed\n"),
        std::string("[INFO][kestrel] postStateToTracker Success,  \n"),
        // The bug-report address is fetched beside the run and given up once the run has
        // succeeded, so only its start is certain here (the failed run below uses the address).
        std::string("[INFO][kestrel::report] start get bug report config, "
                    "com.tamrisk.clipway.installer, ")}) {
    EXPECT_TRUE(contains(log, line)) << line << "\n--- log:\n" << log;
  }
  EXPECT_FALSE(contains(log, "[DEBUG]")) << "no --debug, no DEBUG lines";
  EXPECT_FALSE(contains(log, "[ERROR]")) << log;

  // Statistics: one record per page state, in the order the page reaches them.
  const std::string device = test::read_file(home / "Library/._LOCAL_GUID");
  EXPECT_EQ(device.size(), 36u);
  std::vector<nlohmann::json> expected;
  for (const char* type : {"startup", "parse", "download", "install", "success"}) {
    // The step after the downloads says what each took; these small files one connection each.
    const std::string detail = std::string_view(type) == "install"
                                   ? "connections: ffmpeg 1, installer 1, node_modules 1"
                                   : "";
    expected.push_back({{"type", type},
                        {"app", "com.tamrisk.clipway"},
                        {"device", device},
                        {"platform", "mac"},
                        {"detail", detail}});
  }
  EXPECT_EQ(receiver().statistics(), expected);
  for (const auto& r : receiver().requests()) {
    if (r.path == "/statistic/installer/report") {
      EXPECT_EQ(r.body.substr(0, 9), "{\"type\":\"") << "keys in their fixed order: " << r.body;
      EXPECT_EQ(r.header("host").value_or(""), "stats.halcyra.example");
    }
  }
  EXPECT_TRUE(receiver().uploads().empty()) << "a successful run uploads nothing";
  // The installed application was started.
  EXPECT_EQ(test::read_file(home / "opened.txt"),
            (home / "Applications/Tamrisk Clipway.app").string() + "\n");
}

TEST_F(SilentInstall, OfflineRunFromALocalFeedFolder) {
  Feed feed;
  TempDir home("kestrel-e2e-home");
  // A folder ending in "/" gets "latest-mac.yml" appended.
  const RunResult run = run_kestrel(
      home.path(), {"--silent", "--debug", "--feed-url", feed.dir.path().string() + "/"});
  ASSERT_EQ(run.code, 0) << run.err << run.out;
  expect_installed_bundle(home.path());
  const std::string log = test::read_file(log_file(home.path()));
  EXPECT_TRUE(contains(log, "[INFO][kestrel] offline mode, use local yml " +
                                (feed.dir / "latest-mac.yml").string() + "\n"))
      << log;
  EXPECT_TRUE(contains(log, "[DEBUG]")) << "--debug writes DEBUG lines";
  // The feed folder is read, never changed.
  EXPECT_TRUE(fs::exists(feed.dir / feed.app_file));
}

TEST_F(SilentInstall, FailedRunUploadsTheGzippedLog) {
  Feed feed(400 * 1024);
  // A support component that is a gzip file: rejected by its signature, never given to 7z.
  test::write_file(feed.dir / "ffmpeg-6.1.7z", std::string("\x1f\x8b\x08\x00", 4) + "not 7z");
  // Slow enough (seconds for the padded bundle) that the bug-report configuration has arrived
  // when the run fails.
  test::NginxServer nginx({.root = feed.dir.path(), .limit_rate = "100k"});
  ASSERT_TRUE(nginx.ok());
  feed.write(nginx.https_url("/"));
  TempDir home("kestrel-e2e-home");

  const RunResult run =
      run_kestrel(home.path(), {"--silent", "--feed-url", nginx.https_url("/latest-mac.yml")});
  EXPECT_EQ(run.code, 5) << "an archive failure";
  EXPECT_TRUE(run.err.starts_with("installation failed: Unknown file format.\n")) << run.err;

  const auto uploads = receiver().uploads();
  ASSERT_EQ(uploads.size(), 1u) << test::read_file(log_file(home.path()));
  const std::string log = test::read_file(log_file(home.path()));
  const auto file = form_part(uploads[0], "upload1");
  ASSERT_TRUE(file);
  const std::string uploaded = gunzip(*file);
  // The log as it stood when the report was sent, everything up to the upload, with the home
  // folder written as "~" (nothing else in this run's log is personal).
  const std::string home_text = home.path().string();
  std::string shown;
  std::size_t from = 0;
  for (std::size_t at = log.find(home_text); at != std::string::npos;
       at = log.find(home_text, from)) {
    shown += log.substr(from, at - from) + "~";
    from = at + home_text.size();
  }
  shown += log.substr(from);
  EXPECT_EQ(shown.substr(0, uploaded.size()), uploaded);
  EXPECT_FALSE(contains(uploaded, home_text));
  EXPECT_TRUE(contains(uploaded, "[ERROR][kestrel] failed to install app: Unknown file format.\n"));
  EXPECT_TRUE(contains(
      uploaded, "[INFO][kestrel] report error to https://bugreport.tamrisk.example/upload\n"));
  EXPECT_EQ(form_part(uploads[0], "app_id"), "com.tamrisk.clipway.installer");
  EXPECT_EQ(form_part(uploads[0], "os_type"), "mac");
  // The rejected archive never reached the tool; nothing was unpacked for it.
  EXPECT_FALSE(fs::exists(data_dir(home.path()) / "com.tamrisk.clipway/ffmpeg"));
  EXPECT_FALSE(fs::exists(home / "Applications/Tamrisk Clipway.app"));

  const auto stats = receiver().statistics();
  ASSERT_FALSE(stats.empty());
  EXPECT_EQ(stats.back()["type"], "error");
  EXPECT_TRUE(stats.back()["detail"].get<std::string>().starts_with("Unknown file format. ["));
}

TEST_F(SilentInstall, GzipAndTarArchivesAreRejectedBeforeTheTool) {
  TempDir work("kestrel-e2e-src");
  test::write_file(work / "payload/node_modules/x.js", "x\n");
  run_or_fail_for_test({"tar", "-cf", (work / "nm.tar").string(), "-C", (work / "payload").string(),
                        "node_modules"});
  run_or_fail_for_test(
      {"sh", "-c",
       "gzip -c '" + (work / "nm.tar").string() + "' > '" + (work / "nm.tar.gz").string() + "'"});
  for (const char* kind : {"nm.tar", "nm.tar.gz"}) {
    SCOPED_TRACE(kind);
    Feed feed;
    fs::copy_file(work / kind, feed.dir / "node_modules-2.0.1.7z",
                  fs::copy_options::overwrite_existing);
    feed.write();
    TempDir home("kestrel-e2e-home");
    const RunResult run =
        run_kestrel(home.path(), {"--silent", "--feed-url", feed.dir.path().string() + "/"});
    EXPECT_EQ(run.code, 5) << "an archive failure";
    EXPECT_TRUE(run.err.starts_with("installation failed: Unknown file format.\n")) << run.err;
    const std::string log = test::read_file(log_file(home.path()));
    // ffmpeg (first in the feed) went through the tool; the node_modules archive did not. The
    // application may have been unpacked into its staging folder meanwhile ("run installer").
    const auto count = [&](const std::string& needle) {
      std::size_t n = 0;
      for (std::size_t at = 0; (at = log.find(needle, at)) != std::string::npos; ++at) {
        ++n;
      }
      return n;
    };
    EXPECT_EQ(count("command exit status"), 1u + count("run installer: ")) << log;
    EXPECT_FALSE(fs::exists(data_dir(home.path()) / "com.tamrisk.clipway/node_modules"));
  }
}

// Archives that try to write outside their destination: "../" entries, absolute paths, links
// that lead out. Whatever the outcome of the run, nothing appears outside the destinations.
TEST_F(SilentInstall, HostileArchivesNeverWriteOutside) {
  TempDir outside("kestrel-e2e-outside");
  const std::string abs_target = (outside / "abs-escape.txt").string();
  struct Case {
    std::string name;
    std::vector<ZipEntry> entries;
    bool as_application;  // the hostile archive is the application archive, else "ffmpeg"
  };
  const std::vector<Case> cases = {
      {"dot-dot component",
       {{"ffmpeg/ok.txt", "ok"},
        {"../../../../escape.txt", "x"},
        {"ffmpeg/../../../../../escape2.txt", "x"}},
       false},
      {"absolute component", {{"ffmpeg/ok.txt", "ok"}, {abs_target, "x"}}, false},
      {"outward link component",
       {{"ffmpeg/ok.txt", "ok"},
        {"ffmpeg/evil", outside.path().string(), true},
        {"ffmpeg/evil/through-link.txt", "x"}},
       false},
      {"relative outward link component",
       {{"ffmpeg/up", "../../../../../../..", true}, {"ffmpeg/up/tmp/escape-rel.txt", "x"}},
       false},
      {"dot-dot application",
       {{"Tamrisk Clipway.app/Contents/Info.plist", "<plist/>"},
        {"../escape.txt", "x"},
        {"../../escape.txt", "x"}},
       true},
      {"outward link application",
       {{"Tamrisk Clipway.app/Contents/Info.plist", "<plist/>"},
        {"Tamrisk Clipway.app/out", outside.path().string(), true},
        {"Tamrisk Clipway.app/out/app-escape.txt", "x"}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Feed feed;
    if (c.as_application) {
      make_zip(c.entries, feed.dir / feed.app_file);
    } else {
      make_zip(c.entries, feed.dir / "ffmpeg-6.1.7z");
    }
    feed.write();
    TempDir home("kestrel-e2e-home");
    const RunResult run =
        run_kestrel(home.path(), {"--silent", "--feed-url", feed.dir.path().string() + "/"});
    EXPECT_TRUE(run.code == 0 || run.code == 5) << run.code;
    // The hostile archive was downloaded and handed on, not stopped earlier.
    EXPECT_TRUE(
        contains(test::read_file(log_file(home.path())), "[INFO][kestrel] Download finished\n"))
        << test::read_file(log_file(home.path()));

    EXPECT_EQ(tree(outside.path()), std::vector<std::string>{}) << "written outside";
    EXPECT_FALSE(fs::exists("/escape.txt"));
    EXPECT_FALSE(fs::exists("/escape2.txt"));
    EXPECT_FALSE(fs::exists("/tmp/escape-rel.txt"));
    // Inside HOME only the installer's own places received files.
    for (const std::string& file : tree(home.path())) {
      // The application archive's destination is the whole Applications folder. Reading the
      // desktop's proxy settings lets the settings library keep its cache (dconf's, in ~/.cache
      // when the session has no runtime folder).
      const bool allowed = file.starts_with("Applications/") ||
                           file.starts_with(".local/share/Tamrisk Clipway/") ||
                           file.starts_with("Library/") || file.starts_with(".fakebin/") ||
                           file == "opened.txt" || file == ".cache/dconf/user";
      EXPECT_TRUE(allowed) << file;
    }
    for (const std::string& file : tree(feed.dir.path())) {
      EXPECT_EQ(file.find("escape"), std::string::npos) << file;
    }
    // No link that leads out of the destinations is left behind.
    for (const fs::path& root : {home / "Applications", data_dir(home.path())}) {
      for (const std::string& file : tree(root)) {
        if (fs::is_symlink(root / file)) {
          const fs::path target = fs::weakly_canonical(root / file);
          EXPECT_TRUE(target.string().starts_with(fs::weakly_canonical(root).string()))
              << file << " -> " << target;
        }
      }
    }
  }
}

// Start-up of the real binary: --help and argument errors touch nothing; a log folder that cannot
// be created stops it with a message. No server is involved.
TEST(SilentStartUp, StartUpOfTheRealBinary) {
  TempDir home("kestrel-e2e-home");
  const RunResult help = run_kestrel(home.path(), {"--help"});
  EXPECT_EQ(help.code, 0);
  for (const char* word : {"--debug", "--source", "--feed-url", "--silent", "FEED_URL"}) {
    EXPECT_TRUE(contains(help.out, word)) << word;
  }
  const RunResult bad = run_kestrel(home.path(), {"--silent", "--feed-url=x"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_TRUE(contains(bad.err, "unknown argument \"--feed-url=x\"")) << bad.err;
  EXPECT_FALSE(fs::exists(home / "Library"));

  test::write_file(home / "Library", "a file where the Library folder should be");
  const RunResult no_log = run_kestrel(home.path(), {"--silent"});
  EXPECT_EQ(no_log.code, 1);
  EXPECT_TRUE(contains(no_log.err, "cannot set up the log")) << no_log.err;
}

// install while a run is in progress answers null at once and starts nothing; the engine
// behind the dispatcher is the real one, against nginx.
TEST_F(SilentInstall, SecondInstallDuringARunIsANoOp) {
  Feed feed;
  test::NginxServer nginx({.root = feed.dir.path(), .limit_rate = "50k"});
  ASSERT_TRUE(nginx.ok());
  feed.write(nginx.https_url("/"));
  TempDir home("kestrel-e2e-home");
  test::ScopedEnv env_home("HOME", home.path().string());
  test::ScopedEnv env_xdg("XDG_DATA_HOME", std::nullopt);
  test::ScopedEnv env_feed("FEED_URL", std::nullopt);

  struct Handle : AppHandle {
    std::mutex mutex;
    std::vector<std::string> events;
    std::latch downloading{1};
    std::latch second_answered{1};
    bool counted = false;
    // The first run is held at its first Downloading event until the second call has answered,
    // so the second call meets a running install however slow the machine is; a second call
    // that waited for the first would wait here for good (the test's time limit ends it).
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
      bool first_download = false;
      {
        std::lock_guard lock(mutex);
        events.push_back(std::string(event) + " " + payload.dump());
        if (!counted && payload.value("state", "") == "Downloading") {
          counted = true;
          first_download = true;
        }
      }
      if (first_download) {
        downloading.count_down();
        second_answered.wait();
      }
    }
    void eval(std::string_view, const std::string&) override {}
    void close_window(std::string_view) override {}
    void exit(int) override {}
  } handle;
  // The real services; only the opener stays still.
  struct KeepClosed final : InstallEngine {
    explicit KeepClosed(InstallEngine& real) : engine(real) {}
    Result<void> run(const AppInfo& info, RunEvents& events, std::stop_token stop) override {
      return engine.run(info, events, std::move(stop));
    }
    void open_app(const fs::path&) override {}
    InstallEngine& engine;
  };
  ProductServices product(product_settings());
  const AppServices real = product.services();
  KeepClosed engine(real.install);
  Commands commands(handle, AppServices{engine, real.report, real.records, real.places},
                    resolve_start_up(CliOptions{}, product_settings()));
  Dispatcher dispatcher(commands);
  const nlohmann::json args = {{"name", "Tamrisk Clipway"},
                               {"appId", "com.tamrisk.clipway"},
                               {"feedUrl", nginx.https_url("/latest-mac.yml")},
                               {"business", "video"},
                               {"product", "halcyra"},
                               {"brand", "tamrisk"},
                               {"installDir", ""},
                               {"createShortcut", false}};
  Result<nlohmann::json> first_answer;
  std::thread first([&] { first_answer = dispatcher.call("install", args); });
  handle.downloading.wait();
  auto second = dispatcher.call("install", args);
  // Answered while the first run is held: at once, not after it.
  EXPECT_TRUE(commands.install_running());
  handle.second_answered.count_down();
  first.join();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->is_null());
  ASSERT_TRUE(first_answer);
  EXPECT_FALSE(commands.install_running());

  std::vector<std::string> events;
  {
    std::lock_guard lock(handle.mutex);
    events = handle.events;
  }
  const auto count = [&](const std::string& prefix) {
    return std::count_if(events.begin(), events.end(),
                         [&](const std::string& e) { return e.starts_with(prefix); });
  };
  EXPECT_EQ(count("install_state_changed {\"state\":\"Parsing\""), 1);
  EXPECT_EQ(count("install_finished "), 1);
  EXPECT_EQ(events.back(),
            "install_finished "
            "{\"error\":false,\"message\":null,\"kind\":null,\"detail\":null,\"context\":null}");
  expect_installed_bundle(home.path());
  // One configuration request: the refused call started nothing.
  int config_requests = 0;
  for (const auto& r : receiver().requests()) {
    config_requests += r.path == "/bugreport/BugReport.php";
  }
  EXPECT_EQ(config_requests, 1);
  // Once finished, install runs again, and finds the same release installed: the success view
  // hears it and offers a reinstall.
  ASSERT_TRUE(dispatcher.call("install", args));
  EXPECT_EQ(handle.events.back(),
            "install_finished "
            "{\"error\":false,\"message\":null,\"kind\":null,\"detail\":null,\"context\":null,"
            "\"already_installed\":true}");
}

// A reader that has gone away must not end an installation half-way.
TEST_F(SilentInstall, ClosedStandardOutputDoesNotStopTheRun) {
  Feed feed;
  TempDir home("kestrel-e2e-home");
  const RunResult run =
      run_kestrel(home.path(), {"--silent", "--feed-url", feed.dir.path().string() + "/"},
                  {.stdout_to_closed_pipe = true});
  ASSERT_EQ(run.code, 0) << run.err;
  expect_installed_bundle(home.path());
  EXPECT_TRUE(
      contains(test::read_file(log_file(home.path())), "[INFO][kestrel] installer completed\n"));
}

// The launcher's process serial number is not an argument error; anything else unknown is.
TEST_F(SilentInstall, ProcessSerialNumberIsIgnoredOtherArgumentsAreNot) {
  Feed feed;
  struct Case {
    std::string extra;
    int code;
  };
  for (const Case& c :
       {Case{"-psn_0_42", 0}, Case{"-psn_0_42x", 0}, Case{"--psn_0_42", 2}, Case{"-xyz", 2}}) {
    SCOPED_TRACE(c.extra);
    TempDir home("kestrel-e2e-home");
    const RunResult run = run_kestrel(
        home.path(), {"--silent", c.extra, "--feed-url", feed.dir.path().string() + "/"});
    EXPECT_EQ(run.code, c.code) << run.err;
    if (c.code == 0) {
      expect_installed_bundle(home.path());
    } else {
      EXPECT_TRUE(contains(run.err, "unknown argument \"" + c.extra + "\"")) << run.err;
      EXPECT_FALSE(fs::exists(home / "Applications"));
    }
  }
}

// Links planted at the installer's own file names never redirect its writes or reads.
TEST_F(SilentInstall, PlantedLinksAreNotFollowed) {
  Feed feed;
  TempDir outside("kestrel-e2e-outside");
  const std::vector<std::string> args = {"--silent", "--feed-url", feed.dir.path().string() + "/"};

  {
    SCOPED_TRACE("log file -> an existing file");
    TempDir home("kestrel-e2e-home");
    const fs::path target = outside / "precious.txt";
    test::write_file(target, "precious\n");
    fs::create_directories(log_file(home.path()).parent_path());
    fs::create_symlink(target, log_file(home.path()));
    const RunResult run = run_kestrel(home.path(), args);
    EXPECT_NE(run.code, 0) << "a log that cannot be opened safely stops the run";
    EXPECT_TRUE(contains(run.err, "cannot set up the log")) << run.err;
    EXPECT_EQ(test::read_file(target), "precious\n");
    EXPECT_TRUE(fs::is_symlink(log_file(home.path())));
  }
  {
    SCOPED_TRACE("log file -> nothing");
    TempDir home("kestrel-e2e-home");
    const fs::path target = outside / "created-through-link.txt";
    fs::create_directories(log_file(home.path()).parent_path());
    fs::create_symlink(target, log_file(home.path()));
    const RunResult run = run_kestrel(home.path(), args);
    EXPECT_NE(run.code, 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "created through the link";
  }
  {
    SCOPED_TRACE("machine id -> a file holding a secret");
    TempDir home("kestrel-e2e-home");
    // Shaped like a machine id, so only the refusal to follow the link keeps it out.
    const std::string secret = "5ec2e7a1-0000-4000-8000-5ec2e75ec2e7";
    const fs::path target = outside / "secret.txt";
    test::write_file(target, secret);
    fs::create_directories(home / "Library");
    fs::create_symlink(target, home / "Library/._LOCAL_GUID");
    const RunResult run = run_kestrel(home.path(), args);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(test::read_file(target), secret);
    const auto stats = receiver().statistics();
    ASSERT_FALSE(stats.empty());
    for (const auto& record : stats) {
      EXPECT_NE(record.value("device", ""), secret);
    }
    for (const auto& r : receiver().requests()) {
      EXPECT_FALSE(contains(r.body, secret)) << r.path;
      EXPECT_FALSE(contains(r.target, secret)) << r.path;
    }
    EXPECT_FALSE(contains(test::read_file(log_file(home.path())), secret));
    // The link gave way to a fresh id of the installer's own, which is what was posted.
    ASSERT_FALSE(fs::is_symlink(home / "Library/._LOCAL_GUID"));
    EXPECT_EQ(stats.back().value("device", ""), test::read_file(home / "Library/._LOCAL_GUID"));
  }
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) {
    ++n;
  }
  return n;
}

// Waits until the log of `home` holds `line` more than `seen` times, or `run` has ended.
bool wait_for_log(const fs::path& home, const std::string& line, std::size_t seen,
                  KestrelRun& run) {
  for (;;) {
    // Looked at before the log, so a line written just before the end still counts.
    const bool alive = process_alive(run.pid());
    if (count_of(test::read_file(log_file(home)), line) > seen) {
      return true;
    }
    if (!alive) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void expect_records_of(const fs::path& home, const Feed& feed) {
  const std::string records = test::read_file(data_dir(home) / "componments.json");
  const auto parsed = nlohmann::ordered_json::parse(records, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << records;
  for (const auto& c : feed.components) {
    ASSERT_TRUE(parsed.contains(c.role)) << records;
    EXPECT_EQ(parsed[c.role].dump(), expected_record(home, feed, c));
  }
}

// Two installers on one HOME: the second fails at once with the busy message and touches nothing.
TEST_F(SilentInstall, ASecondInstallerOnTheSameHomeIsBusy) {
  Feed feed;
  TempDir home("kestrel-e2e-home");
  const std::vector<std::string> args = {"--silent", "--reinstall", "--feed-url",
                                         feed.dir.path().string() + "/"};
  ASSERT_EQ(run_kestrel(home.path(), args).code, 0);
  const auto bundle = tree(home / "Applications");
  const std::string records = test::read_file(data_dir(home.path()) / "componments.json");

  {
    SCOPED_TRACE("the lock held by the test");
    auto held = lock_exclusively(data_dir(home.path()) / ".install.lock");
    ASSERT_TRUE(held) << held.error().text();
    const RunResult busy = run_kestrel(home.path(), args);
    EXPECT_EQ(busy.code, 6) << "busy";
    EXPECT_TRUE(
        busy.err.starts_with("installation failed: Another installation is running\n"
                             "Another installation is running."))
        << busy.err;
    EXPECT_EQ(tree(home / "Applications"), bundle);
    EXPECT_EQ(test::read_file(data_dir(home.path()) / "componments.json"), records);
  }
  {
    SCOPED_TRACE("two real installers");
    // The lock is taken before the feed is read; the first is held still from then on, so the
    // second certainly meets it running. Earlier runs wrote the same line: count them.
    const std::string line =
        "offline mode, use local yml " + (feed.dir / "latest-mac.yml").string();
    const std::size_t seen = count_of(test::read_file(log_file(home.path())), line);
    KestrelRun first(home.path(), args);
    ASSERT_TRUE(wait_for_log(home.path(), line, seen, first))
        << test::read_file(log_file(home.path()));
    ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
    const RunResult busy = run_kestrel(home.path(), args);
    ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
    EXPECT_EQ(busy.code, 6) << "busy";
    EXPECT_TRUE(
        busy.err.starts_with("installation failed: Another installation is running\n"
                             "Another installation is running."))
        << busy.err;
    const RunResult done = first.wait();
    EXPECT_EQ(done.code, 0) << done.err;
    expect_installed_bundle(home.path());
    EXPECT_EQ(tree(home / "Applications"), bundle);
    expect_records_of(home.path(), feed);
  }
}

// An application archive that unpacks to gigabytes from a few hundred kilobytes: zeros, made
// once per test process from a sparse file.
const fs::path& zero_bomb_bundle_archive() {
  static TempDir dir("kestrel-e2e-bomb");
  static fs::path archive;
  if (archive.empty()) {
    const fs::path work = dir / "src";
    make_app_bundle(work);
    const fs::path zeros = work / "Tamrisk Clipway.app/Contents/Resources/zeros.bin";
    fs::create_directories(zeros.parent_path());
    test::write_file(zeros, "");
    fs::resize_file(zeros, std::uintmax_t{2} << 30);
    const fs::path out = dir / "bomb.7z";
    run_or_fail_for_test({"7z", "a", "-snl", "-bd", "-mx1", "-mmt=on", out.string(),
                          (work / "Tamrisk Clipway.app").string()});
    fs::remove_all(work);
    archive = out;
  }
  return archive;
}

// A feed whose application archive is `archive`, with the usual support components.
void use_app_archive(Feed& feed, const fs::path& archive) {
  fs::remove(feed.dir / feed.app_file);
  fs::create_symlink(archive, feed.dir / feed.app_file);
  feed.write();
}

std::vector<std::string> staging_folders(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(".kestrel-staging-")) {
      out.push_back(it->path().filename().string());
    }
  }
  return out;
}

// kill -9 while the application is being unpacked: the archive tool ends with the installer, the
// installed copy stays, and the next run clears the half-filled staging folder.
TEST_F(SilentInstall, KilledDuringUnpackingLeavesTheInstalledCopy) {
  Feed good;
  TempDir home("kestrel-e2e-home");
  ASSERT_EQ(
      run_kestrel(home.path(), {"--silent", "--feed-url", good.dir.path().string() + "/"}).code, 0);
  const auto installed = tree(home / "Applications");

  Feed big;
  use_app_archive(big, zero_bomb_bundle_archive());
  KestrelRun run(home.path(), {"--silent", "--feed-url", big.dir.path().string() + "/"});
  // The extraction itself ("x"), not the listing that measures the archive first.
  std::optional<ChildInfo> tool;
  while (!tool && process_alive(run.pid())) {
    for (const auto& child : children_of(run.pid())) {
      // The application goes to a staging folder in Applications; support components elsewhere.
      const bool to_staging =
          std::any_of(child.argv.begin(), child.argv.end(), [](const std::string& arg) {
            return arg.starts_with("-o") && contains(arg, "/Applications/.kestrel-staging-");
          });
      if (child.argv.size() > 1 && child.argv[1] == "x" && to_staging) {
        tool = child;
      }
    }
  }
  ASSERT_TRUE(tool) << "the application archive was never unpacked\n"
                    << test::read_file(log_file(home.path()));
  // Held still, so the installer certainly dies while its tool is mid-archive.
  ::kill(tool->pid, SIGSTOP);
  ASSERT_EQ(::kill(run.pid(), SIGKILL), 0);
  EXPECT_EQ(run.wait().code, 128 + SIGKILL);
  // A tool that outlived the installer keeps this waiting until the test's time limit fails it.
  while (process_alive(tool->pid)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  EXPECT_EQ(staging_folders(home / "Applications").size(), 1u) << "the run died mid-unpack";
  expect_installed_bundle(home.path());
  for (const auto& file : tree(home / "Applications")) {
    if (!file.starts_with(".kestrel-staging-")) {
      EXPECT_NE(std::find(installed.begin(), installed.end(), file), installed.end()) << file;
    }
  }

  const RunResult next =
      run_kestrel(home.path(), {"--silent", "--feed-url", good.dir.path().string() + "/"});
  EXPECT_EQ(next.code, 0) << next.err;
  EXPECT_EQ(staging_folders(home / "Applications"), std::vector<std::string>{});
  EXPECT_EQ(staging_folders(data_dir(home.path()) / "com.tamrisk.clipway"),
            std::vector<std::string>{});
  EXPECT_EQ(tree(home / "Applications"), installed);
}

std::uint64_t used_bytes(const fs::path& dir) {
  const auto space = fs::space(dir);
  return space.capacity - space.free;
}

// An Applications folder the installer may not write to: the run names a permission failure and
// its folder, and the installed application stays as it was until the folder is writable again.
TEST_F(SilentInstall, ReadOnlyApplicationsFolderKeepsTheInstalledApp) {
  TempDir home("kestrel-e2e-home");
  Feed feed;
  const std::vector<std::string> args = {"--silent", "--reinstall", "--feed-url",
                                         feed.dir.path().string() + "/"};
  ASSERT_EQ(run_kestrel(home.path(), args).code, 0);
  const auto installed = tree(home / "Applications");
  {
    ReadOnlyBind read_only(home / "Applications");
    ASSERT_TRUE(read_only.ok()) << read_only.problem();
    const RunResult run = run_kestrel(home.path(), args);
    EXPECT_EQ(run.code, 4) << "a permission failure: " << run.err;
    EXPECT_TRUE(contains(run.err, "The installer may not write to a folder it needs")) << run.err;
    EXPECT_TRUE(contains(run.err, (home / "Applications").string())) << run.err;
    EXPECT_EQ(tree(home / "Applications"), installed);
    expect_installed_bundle(home.path());
  }
  EXPECT_EQ(run_kestrel(home.path(), args).code, 0);
  expect_installed_bundle(home.path());
}

// A decompression bomb on a small disk is refused before a byte of it is unpacked.
TEST_F(SilentInstall, DecompressionBombIsRefusedOnASmallDisk) {
  const fs::path& bomb = zero_bomb_bundle_archive();
  TempDir home("kestrel-e2e-home");
  TmpfsMount disk(home.path(), "64m");
  ASSERT_TRUE(disk.ok()) << disk.problem();
  Feed good;
  const std::vector<std::string> good_args = {"--silent", "--feed-url",
                                              good.dir.path().string() + "/"};
  ASSERT_EQ(run_kestrel(home.path(), good_args).code, 0);
  const auto installed = tree(home / "Applications");
  const std::uint64_t used_before = used_bytes(home.path());

  Feed feed;
  use_app_archive(feed, bomb);
  const RunResult run =
      run_kestrel(home.path(), {"--silent", "--feed-url", feed.dir.path().string() + "/"});
  EXPECT_EQ(run.code, 4) << "a disk failure";
  EXPECT_TRUE(
      run.err.starts_with("installation failed: Not enough disk space\n"
                          "There is not enough free space"))
      << run.err;
  const std::string log = test::read_file(log_file(home.path()));
  EXPECT_TRUE(contains(log, "not enough room to unpack")) << log;
  EXPECT_EQ(tree(home / "Applications"), installed);
  expect_installed_bundle(home.path());
  // What the run left is the cached archive and log lines, nowhere near the archive's content.
  EXPECT_LT(used_bytes(home.path()), used_before + fs::file_size(bomb) + (4u << 20));
  // And the disk still takes the next good run.
  EXPECT_EQ(run_kestrel(home.path(), good_args).code, 0);
  EXPECT_EQ(tree(home / "Applications"), installed);
}

// Fills the filesystem of `dir` to its last byte with `dir`/filler.
void fill_disk(const fs::path& dir) {
  const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(1 << 16, 'f');
  for (std::size_t size = block.size();;) {
    const ssize_t n = ::write(fd, block.data(), size);
    if (n < 0 && errno == ENOSPC) {
      if (size == 1) {
        break;
      }
      size /= 2;  // the last pages, down to the byte
    } else if (n < 0 && errno != EINTR) {
      ADD_FAILURE() << std::strerror(errno);
      break;
    }
  }
  ::close(fd);
}

// For the runs that meet a full disk: a good feed that fits, and a big one served slowly enough
// that the test can fill the disk while it arrives.
struct DiskFeeds {
  struct Runs {
    std::vector<std::string> big_args;
    std::vector<std::string> good_args;
    fs::path cache;  // the download cache, relative to a HOME
  };

  // 6 MB that do not compress.
  Feed big{6 * 1024 * 1024};
  test::NginxServer nginx{{.root = big.dir.path(), .limit_rate = "1m"}};
  Feed good;

  DiskFeeds() { big.write(nginx.https_url("/")); }

  Runs runs() const {
    return {{"--silent", "--feed-url", nginx.https_url("/latest-mac.yml")},
            {"--silent", "--feed-url", good.dir.path().string() + "/"},
            data_dir({}) / "com.tamrisk.clipway/installer-cache"};
  }
};

// Downloads onto a disk that cannot hold them are refused up front when the feed's sizes do not
// fit.
TEST_F(SilentInstall, ADiskSmallerThanTheDownloadsIsRefusedUpFront) {
  const DiskFeeds feeds;
  ASSERT_TRUE(feeds.nginx.ok());
  const auto& [big_args, good_args, cache] = feeds.runs();

  {
    SCOPED_TRACE("a disk smaller than the archive");
    TempDir home("kestrel-e2e-home");
    // Room for the small install and its margin, not for the big archive.
    TmpfsMount disk(home.path(), "20m");
    ASSERT_TRUE(disk.ok()) << disk.problem();
    ASSERT_EQ(run_kestrel(home.path(), good_args).code, 0);
    const auto installed = tree(home / "Applications");
    const RunResult run = run_kestrel(home.path(), big_args);
    EXPECT_EQ(run.code, 4) << "a disk failure";
    EXPECT_TRUE(
        run.err.starts_with("installation failed: Not enough disk space\n"
                            "There is not enough free space"))
        << run.err;
    EXPECT_EQ(tree(home / "Applications"), installed);
    EXPECT_EQ(tree(home / cache.relative_path()), std::vector<std::string>{});
  }
}

// The disk fills while the archive arrives: the run fails as a full disk and the partial file
// goes.
TEST_F(SilentInstall, TheDiskFillingDuringADownloadLeavesNoPartialFile) {
  const DiskFeeds feeds;
  ASSERT_TRUE(feeds.nginx.ok());
  const auto& [big_args, good_args, cache] = feeds.runs();

  {
    SCOPED_TRACE("the disk fills while the archive arrives");
    TempDir home("kestrel-e2e-home");
    TmpfsMount disk(home.path(), "40m");
    ASSERT_TRUE(disk.ok()) << disk.problem();
    ASSERT_EQ(run_kestrel(home.path(), good_args).code, 0);
    const auto installed = tree(home / "Applications");
    KestrelRun run(home.path(), big_args);
    // Once the first bytes of the archive are on disk the free-space check is behind it.
    bool arriving = false;
    while (!arriving && process_alive(run.pid())) {
      for (const auto& file : tree(home / cache.relative_path())) {
        std::error_code ec;
        arriving = arriving || fs::file_size(home / cache.relative_path() / file, ec) > 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(arriving) << test::read_file(log_file(home.path()));
    fill_disk(home.path());
    const RunResult result = run.wait();
    fs::remove(home / "filler");
    EXPECT_EQ(result.code, 4) << "a disk failure, named as one: " << result.err;
    EXPECT_TRUE(contains(result.err, "installation failed: ")) << result.err;
    EXPECT_EQ(tree(home / "Applications"), installed);
    expect_installed_bundle(home.path());
    std::string sizes;
    for (const auto& file : tree(home / cache.relative_path())) {
      sizes +=
          file + " " + std::to_string(fs::file_size(home / cache.relative_path() / file)) + "\n";
    }
    // Support archives that arrived whole may stay for the next run; nothing partial may.
    for (const auto& file : tree(home / cache.relative_path())) {
      EXPECT_TRUE(file == "ffmpeg/ffmpeg-6.1.7z" || file == "node_modules/node_modules-2.0.1.7z")
          << "partial downloads left behind:\n"
          << sizes << test::read_file(log_file(home.path()));
    }
  }
}

}  // namespace
}  // namespace kestrel::e2e
