// What an administrator deploying the installer relies on, through the real binary: the result
// file of every ending, nothing downloaded when the release is already there, the install folder,
// no launch, the administrator's log, the policy (a bad one touches nothing; statistics and error
// reports off send nothing), and a terminal that carries the progress and the result only.
#include <signal.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.h"

namespace kestrel::e2e {
namespace {

using test::TempDir;

// A release: the application (optionally padded, to make its download take time) and one support
// component.
struct Release {
  TempDir dir{"kestrel-admin-feed"};
  std::string app_file = "Tamrisk-Clipway-1.2.0.app.7z";
  std::vector<FeedComponent> components{{"ffmpeg", "6.1", "ffmpeg-6.1.7z"}};

  explicit Release(std::size_t padding = 0) {
    TempDir work("kestrel-admin-src");
    make_app_bundle(work / "app");
    if (padding > 0) {
      pad_app_bundle(work / "app", padding, 7);
    }
    make_7z(work / "app", dir / app_file);
    test::write_file(work / "ff/ffmpeg/bin/ffmpeg", "#!/bin/sh\necho ffmpeg\n");
    make_7z(work / "ff", dir / "ffmpeg-6.1.7z");
    write("https://dl.tamrisk.example/clipway/");
  }
  void write(const std::string& base_url) {
    write_feed(dir.path(), "1.2.0", app_file, components, base_url);
  }
  std::string folder() const { return dir.path().string() + "/"; }
};

nlohmann::json read_json(const fs::path& path) {
  const std::string text = test::read_file(path);
  auto doc = nlohmann::json::parse(text, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << path << ": " << text;
  return doc;
}

std::size_t archive_requests(const std::vector<std::string>& lines) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [](const auto& l) { return contains(l, ".7z"); }));
}

std::size_t feed_requests(const std::vector<std::string>& lines) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [](const auto& l) { return contains(l, "latest-mac.yml"); }));
}

// Nothing the log would say reaches the terminal in silent mode.
void expect_no_log_lines(const RunResult& run) {
  for (const std::string* text : {&run.out, &run.err}) {
    EXPECT_FALSE(contains(*text, "][INFO][")) << *text;
    EXPECT_FALSE(contains(*text, "][WARN][")) << *text;
  }
}

// Nothing but the harness's own files in `dir`.
void expect_empty(const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    // The test's own stand-in for xdg-open lives there.
    if (entry.path().filename() != ".fakebin") {
      ADD_FAILURE() << "created: " << entry.path();
    }
  }
}

class AdminRun : public IsolatedRun {};

// The second run of the same release reads the feed and nothing else; a component that went
// missing is a reason to run again, and --reinstall runs in full.
TEST_F(AdminRun, AnInstalledReleaseIsNotDownloadedAgain) {
  Release release;
  test::NginxServer nginx({.root = release.dir.path()});
  ASSERT_TRUE(nginx.ok());
  release.write(nginx.https_url("/"));
  TempDir home("kestrel-admin-home");
  TempDir out("kestrel-admin-out");
  const std::string feed = nginx.https_url("/latest-mac.yml");

  const RunResult first = run_kestrel(home.path(), {"--silent", "--feed-url", feed, "--result-json",
                                                    (out / "first.json").string()});
  ASSERT_EQ(first.code, 0) << first.err << first.out;
  expect_no_log_lines(first);
  const auto installed = read_json(out / "first.json");
  EXPECT_EQ(installed["outcome"], "installed");
  EXPECT_EQ(installed["exit_code"], 0);
  EXPECT_EQ(installed["version"], "1.2.0");
  const std::string bundle = (home / "Applications/Tamrisk Clipway.app").string();
  EXPECT_EQ(installed["install_path"], bundle);
  ASSERT_EQ(installed["components"].size(), 2u) << installed.dump();
  EXPECT_TRUE(fs::exists(home / "opened.txt")) << "launched after the install";
  const auto lines_after_first = nginx.access_log_lines(3);
  const std::size_t archives_first = archive_requests(lines_after_first);
  ASSERT_GE(archives_first, 2u);

  const RunResult again = run_kestrel(
      home.path(),
      {"--silent", "--quiet", "--feed-url", feed, "--result-json", (out / "again.json").string()});
  ASSERT_EQ(again.code, 0) << again.err << again.out;
  EXPECT_EQ(again.out, "Tamrisk Clipway 1.2.0 is already installed in " + bundle + "\n")
      << "--quiet: the result only";
  EXPECT_EQ(again.err, "");
  const auto found = read_json(out / "again.json");
  EXPECT_EQ(found["outcome"], "already installed");
  EXPECT_EQ(found["version"], "1.2.0");
  EXPECT_EQ(found["install_path"], bundle);
  const auto lines_after_again = nginx.access_log_lines(lines_after_first.size() + 1);
  EXPECT_EQ(feed_requests(lines_after_again), feed_requests(lines_after_first) + 1);
  EXPECT_EQ(archive_requests(lines_after_again), archives_first) << "no archive request";

  struct Case {
    const char* name;
    std::vector<std::string> extra;
    bool remove_component;
  };
  const Case cases[] = {{"a component folder removed", {}, true},
                        {"--reinstall", {"--reinstall"}, false}};
  std::size_t seen = lines_after_again.size();
  std::size_t archives = archives_first;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.remove_component) {
      fs::remove_all(data_dir(home.path()) / "com.tamrisk.clipway/ffmpeg");
    }
    std::vector<std::string> args = {"--silent", "--feed-url", feed};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult run = run_kestrel(home.path(), args);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(contains(run.out, "Tamrisk Clipway installed in")) << run.out;
    const auto lines = nginx.access_log_lines(seen + 3);
    EXPECT_GT(archive_requests(lines), archives) << "a full run downloads again";
    EXPECT_TRUE(fs::exists(data_dir(home.path()) / "com.tamrisk.clipway/ffmpeg/bin/ffmpeg"));
    seen = lines.size();
    archives = archive_requests(lines);
  }
}

// Every family of failure leaves a result a script can read, with the code it exited with.
TEST_F(AdminRun, EveryFailureWritesTheResult) {
  Release good;
  Release damaged;
  test::write_file(damaged.dir / damaged.app_file, "not an archive any more");
  TempDir home_base("kestrel-admin-homes");
  TempDir out("kestrel-admin-out");
  // A folder the setup view would refuse: it is not there.
  const fs::path missing = home_base / "no-such-folder";

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    const char* kind;
  };
  const Case cases[] = {
      {"network", {"--feed-url", "https://user:secret@127.0.0.1:1/latest-mac.yml"}, 3, "network"},
      {"content", {"--feed-url", damaged.folder()}, 5, "checksum"},
      {"folder", {"--feed-url", good.folder(), "--install-dir", missing.string()}, 4, "permission"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = home_base / c.name;
    fs::create_directories(home);
    const fs::path result = out / (std::string(c.name) + ".json");
    std::vector<std::string> args = {"--silent", "--result-json", result.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult run = run_kestrel(home, args);
    EXPECT_EQ(run.code, c.code) << run.err;
    expect_no_log_lines(run);
    const auto doc = read_json(result);
    EXPECT_EQ(doc["exit_code"], c.code);
    EXPECT_EQ(doc["outcome"], "failed");
    EXPECT_EQ(doc["kind"], c.kind) << doc.dump();
    EXPECT_FALSE(doc["message"].get<std::string>().empty());
    EXPECT_FALSE(contains(doc.dump(), "secret")) << doc.dump();
    EXPECT_EQ(doc["log_path"], log_file(home).string());
    EXPECT_FALSE(fs::exists(home / "Applications/Tamrisk Clipway.app"));
  }
}

// Ctrl-C during a download: kind cancelled, exit 7, no staging left, nothing installed, the
// result written.
TEST_F(AdminRun, AnInterruptedRunEndsCancelled) {
  Release slow(8 * 1024 * 1024);
  test::NginxServer nginx({.root = slow.dir.path(), .limit_rate = "200k"});
  ASSERT_TRUE(nginx.ok());
  slow.write(nginx.https_url("/"));
  TempDir home("kestrel-admin-home");
  TempDir out("kestrel-admin-out");
  const fs::path log = out / "admin.log";
  KestrelRun run(home.path(),
                 {"--silent", "--feed-url", nginx.https_url("/latest-mac.yml"), "--log",
                  log.string(), "--result-json", (out / "result.json").string()});
  // The signal goes once the archive download has begun (its line is in the log), woken by the
  // log file changing rather than by a guess of how long the run takes to get there.
  ASSERT_TRUE(test::wait_for_change_in(
      out.path(), [&] { return contains(test::read_file(log), "start download installer"); },
      std::chrono::seconds(120)))
      << test::read_file(log);
  ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
  const RunResult ended = run.wait();
  EXPECT_EQ(ended.code, 7) << ended.err << ended.out;
  const auto doc = read_json(out / "result.json");
  EXPECT_EQ(doc["kind"], "cancelled") << doc.dump();
  EXPECT_EQ(doc["outcome"], "cancelled");
  EXPECT_EQ(doc["exit_code"], 7);
  EXPECT_FALSE(fs::exists(home / "Applications/Tamrisk Clipway.app"));
  std::error_code ec;
  for (fs::recursive_directory_iterator it(home.path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    EXPECT_FALSE(contains(it->path().filename().string(), ".kestrel-staging")) << it->path();
  }
}

// --install-dir puts the bundle there, --no-launch opens nothing, --log appends to the
// administrator's file whatever its size and leaves the per-user log alone.
TEST_F(AdminRun, InstallFolderNoLaunchAndTheAdministratorsLog) {
  Release release;
  TempDir home("kestrel-admin-home");
  TempDir apps("kestrel-admin-apps");
  TempDir logs("kestrel-admin-logs");
  const std::string old(50000, 'o');
  const fs::path log = logs.write("deploy.log", old + "\n");
  const RunResult run =
      run_kestrel(home.path(), {"--silent", "--feed-url", release.folder(), "--install-dir",
                                apps.path().string(), "--no-launch", "--log", log.string()});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(fs::exists(apps / "Tamrisk Clipway.app/Contents/MacOS/Tamrisk Clipway"));
  EXPECT_FALSE(fs::exists(home / "Applications/Tamrisk Clipway.app"));
  EXPECT_FALSE(fs::exists(home / "opened.txt")) << "nothing was started";
  const std::string written = test::read_file(log);
  EXPECT_TRUE(written.starts_with(old + "\n")) << "appended, never truncated";
  EXPECT_TRUE(contains(written, "][INFO][kestrel] ")) << written.substr(old.size());
  EXPECT_FALSE(fs::exists(log_file(home.path())));
  EXPECT_TRUE(contains(run.out, "installed in " + (apps / "Tamrisk Clipway.app").string()))
      << run.out;

  // A link planted at the log's name is not written through.
  const fs::path target = logs.write("target.txt", "untouched");
  fs::create_symlink(target, logs / "linked.log");
  const RunResult linked = run_kestrel(home.path(), {"--silent", "--feed-url", release.folder(),
                                                     "--log", (logs / "linked.log").string()});
  EXPECT_EQ(linked.code, 1) << linked.err;
  EXPECT_EQ(test::read_file(target), "untouched");
}

// A policy that cannot be used stops before anything is created, naming the file, the line and
// the key; a value missing after an option does the same.
TEST(AdminStartUp, BadPoliciesAndMissingValuesTouchNothing) {
  TempDir home("kestrel-admin-home");
  TempDir policies("kestrel-admin-policies");
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // in standard error
  };
  const Case cases[] = {
      {"syntax", "{\n  \"statistics\": false,\n  \"errorReport\": nope\n}\n", "line 3"},
      {"unknown key", "{\n  \"statistic\": false\n}\n", "line 2: statistic: is not a policy"},
      {"wrong type", "{\"launchAfterInstall\": \"no\"}", "launchAfterInstall: must be true or"},
      {"relative path", "{\n\n \"logPath\": \"logs/x.log\"}", "line 3: logPath: must be an abs"},
      {"repeated", "{\"channel\": \"beta\",\n\"channel\": \"latest\"}", "channel: is given twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = policies.write(std::string(c.name) + ".json", c.text);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--silent", "--policy", file.string()},
          std::vector<std::string>{"--print-policy", "--policy", file.string()}}) {
      const RunResult run = run_kestrel(home.path(), args);
      EXPECT_EQ(run.code, 2) << run.err;
      EXPECT_TRUE(contains(run.err, file.string())) << run.err;
      EXPECT_TRUE(contains(run.err, c.expected)) << run.err;
    }
  }
  const RunResult absent =
      run_kestrel(home.path(), {"--silent", "--policy", (policies / "absent.json").string()});
  EXPECT_EQ(absent.code, 2) << absent.err;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--silent", "--feed-url"}, std::vector<std::string>{"--feed-url"},
        std::vector<std::string>{"--silent", "--log"}}) {
    const RunResult run = run_kestrel(home.path(), args);
    EXPECT_EQ(run.code, 2) << run.err;
    EXPECT_TRUE(contains(run.err, "needs a value")) << run.err;
  }
  expect_empty(home.path());

  const fs::path good = policies.write("good.json", "{\"statistics\": false}");
  const RunResult printed =
      run_kestrel(home.path(), {"--print-policy", "--policy", good.string(), "--channel", "beta"});
  EXPECT_EQ(printed.code, 0) << printed.err;
  EXPECT_TRUE(contains(printed.out, "statistics = false (policy file: " + good.string() + ")"))
      << printed.out;
  EXPECT_TRUE(contains(printed.out, "channel = beta (command line)")) << printed.out;
  EXPECT_TRUE(contains(printed.out, "errorReport = true (built-in)")) << printed.out;
  const RunResult version = run_kestrel(home.path(), {"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "Tamrisk Clipway Installer 1.1.6\n");
  expect_empty(home.path());
}

// Statistics and error reports turned off by policy send nothing at all, also for a failed run
// whose log would otherwise be uploaded.
TEST_F(AdminRun, ReportsOffByPolicySendNothing) {
  Release release;
  TempDir home("kestrel-admin-home");
  TempDir policies("kestrel-admin-policies");
  const fs::path off =
      policies.write("off.json", "{\"statistics\": false, \"errorReport\": false}");
  const RunResult ok = run_kestrel(
      home.path(), {"--silent", "--policy", off.string(), "--feed-url", release.folder()});
  ASSERT_EQ(ok.code, 0) << ok.err;
  const RunResult failed =
      run_kestrel(home.path(), {"--silent", "--reinstall", "--policy", off.string(), "--feed-url",
                                "https://127.0.0.1:1/latest-mac.yml"});
  EXPECT_EQ(failed.code, 3) << failed.err;
  // (The failed run also asks the feed host for its fallback feed: that is no report.)
  for (const auto& request : receiver().requests()) {
    EXPECT_FALSE(request.path.starts_with("/statistic/") ||
                 request.path.starts_with("/bugreport/") || request.path == "/upload")
        << "a report was sent: " << request.method << " " << request.target;
  }

  // The same failure with the built-in settings does reach both services: the receiver works.
  const RunResult reported = run_kestrel(
      home.path(), {"--silent", "--reinstall", "--feed-url", "https://127.0.0.1:1/latest-mac.yml"});
  EXPECT_EQ(reported.code, 3);
  EXPECT_FALSE(receiver().statistics().empty());
}

// The channel names the feed file in a feed folder.
TEST_F(AdminRun, TheChannelNamesTheFeedFile) {
  Release release;
  fs::rename(release.dir / "latest-mac.yml", release.dir / "beta-mac.yml");
  TempDir home("kestrel-admin-home");
  const RunResult latest = run_kestrel(home.path(), {"--silent", "--feed-url", release.folder()});
  EXPECT_NE(latest.code, 0) << "no latest-mac.yml there";
  const RunResult beta = run_kestrel(
      home.path(), {"--silent", "--verbose", "--channel", "beta", "--feed-url", release.folder()});
  EXPECT_EQ(beta.code, 0) << beta.err;
  EXPECT_TRUE(fs::exists(home / "Applications/Tamrisk Clipway.app"));
  // --verbose: the log lines on standard error too, still none among the progress.
  EXPECT_TRUE(contains(beta.err, "[INFO][kestrel] offline mode, use local yml " +
                                     (release.dir / "beta-mac.yml").string()))
      << beta.err;
  EXPECT_FALSE(contains(beta.out, "][INFO][")) << beta.out;
}

}  // namespace
}  // namespace kestrel::e2e
