// The maker's release loop with kestrel-feed, where the release is made: make writes a folder,
// check takes that folder as it stands (no server), the same folder served on loopback checks
// and installs, a dry run shows the feed and writes nothing, a channel gets its own feed file, and
// the terminal shows only results and problems while the installer's log lines go to the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/settings.h"
#include "feed/config.h"
#include "install/install.h"
#include "integration/install/archive_fixtures.h"
#include "integration/install/install_from.h"
#include "support/test_servers.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using test::install_from;
using test::read_file;
using test::TempDir;

bool contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

// A release folder with the application and two components, and a private place for the tool's
// log, so that what the tool logs can be read back.
struct ReleaseFolder {
  TempDir dir{"kestrel-release-loop"};
  fs::path src = dir / "src";
  fs::path rel = dir / "rel";
  fs::path state = dir / "state";
  fs::path log_file = state / "kestrel-feed/kestrel-feed.log";
  test::ScopedEnv state_env{"XDG_STATE_HOME", state.string()};

  ReleaseFolder() {
    fs::create_directories(rel);
    test::write_file(src / "app/Tamrisk Clipway.app/Contents/MacOS/Tamrisk Clipway", "bin");
    test::write_file(src / "app/Tamrisk Clipway.app/Contents/Info.plist", "<plist/>");
    test::make_7z(rel / "TamriskClipway-2.0.0.app.7z", src / "app", {"Tamrisk Clipway.app"});
    test::write_file(src / "ff/ffmpeg/bin/ffmpeg", "ff");
    test::make_7z(rel / "ffmpeg-6.1.7z", src / "ff", {"ffmpeg"});
    test::write_file(src / "nm/node_modules.asar", "asar");
    test::make_7z(rel / "node_modules.7z", src / "nm", {"node_modules.asar"});
  }

  std::set<std::string> listing() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(rel))
      names.insert(e.path().filename().string());
    return names;
  }
};

ProcessOutput tool(std::vector<std::string> args) {
  args.insert(args.begin(), KESTREL_FEED_TOOL);
  auto out = run_process(args);
  EXPECT_TRUE(out.has_value());
  return out ? *out : ProcessOutput{};
}

// Every file of the feed verified and no problem: the rows and no "problem:" line.
void expect_checked(const ProcessOutput& out) {
  EXPECT_EQ(out.exit_code, 0) << out.out << out.err;
  for (const std::string role : {"ffmpeg ", "node_modules ", "installer "})
    EXPECT_TRUE(contains(out.out, role)) << out.out;
  EXPECT_FALSE(contains(out.out, "problem:")) << out.out;
  EXPECT_FALSE(contains(out.out, "FAILED")) << out.out;
}

TEST(ReleaseLoop, TheFolderMakeWroteChecksAsItStandsAndWhenServed) {
  ReleaseFolder f;
  auto made = tool({"make", f.rel.string(), "--version", "2.0.0"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // Only the result on the terminal: the archive tool's lines went to the log.
  EXPECT_EQ(made.err, "");
  EXPECT_TRUE(contains(read_file(f.log_file), "command exit status Some(0)"));

  // The folder and the feed file inside it, with no server: the files beside the feed.
  for (const auto& target : {f.rel.string(), (f.rel / "latest-mac.yml").string()}) {
    SCOPED_TRACE(target);
    auto checked = tool({"check", target});
    expect_checked(checked);
    EXPECT_EQ(checked.err, "");
    // Relative names cannot be placed by the installer's offline reading: check says so.
    EXPECT_TRUE(contains(checked.out, "note: ")) << checked.out;
  }

  // The same folder served over HTTP checks and installs.
  test::NginxServer nginx({.root = f.rel});
  ASSERT_TRUE(nginx.ok());
  auto served = tool({"check", nginx.http_url("/latest-mac.yml")});
  expect_checked(served);
  EXPECT_FALSE(contains(served.out, "note: ")) << served.out;
  TempDir home("kestrel-home");
  auto installed = install_from(nginx.http_url("/latest-mac.yml"), home.path());
  ASSERT_TRUE(installed.has_value()) << installed.error().text();
  EXPECT_EQ(read_file(home / "Applications/Tamrisk Clipway.app/Contents/MacOS/Tamrisk Clipway"),
            "bin");
}

TEST(ReleaseLoop, AnOfflineFolderChecksAndInstallsWithoutAServer) {
  ReleaseFolder f;
  auto made = tool(
      {"make", f.rel.string(), "--version", "2.0.0", "--base-url", "https://cdn.invalid/releases"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  auto checked = tool({"check", f.rel.string()});
  expect_checked(checked);
  EXPECT_FALSE(contains(checked.out, "note: ")) << checked.out;

  TempDir home("kestrel-home");
  auto installed = install_from((f.rel / "latest-mac.yml").string(), home.path());
  ASSERT_TRUE(installed.has_value()) << installed.error().text();
  EXPECT_EQ(read_file(home / ".local/share/Tamrisk Clipway/com.tamrisk.clipway/node_modules.asar"),
            "asar");
}

// A file the feed names that is not beside it fails check as it would fail the installer.
TEST(ReleaseLoop, CheckOnTheFolderReadsTheFilesBesideTheFeed) {
  ReleaseFolder f;
  ASSERT_EQ(tool({"make", f.rel.string(), "--version", "2.0.0"}).exit_code, 0);
  fs::remove(f.rel / "ffmpeg-6.1.7z");
  auto checked = tool({"check", f.rel.string()});
  EXPECT_EQ(checked.exit_code, 1) << checked.out;
  const auto row = checked.out.find("\nffmpeg ");
  ASSERT_NE(row, std::string::npos) << checked.out;
  EXPECT_TRUE(contains(checked.out.substr(row, checked.out.find('\n', row + 1) - row), "FAILED"))
      << checked.out;
}

TEST(ReleaseLoop, DryRunPrintsTheFeedAndItsProblemsAndWritesNothing) {
  ReleaseFolder f;
  const auto before = f.listing();
  auto dry = tool({"make", f.rel.string(), "--version", "2.0.0", "--dry-run"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(f.listing(), before);
  EXPECT_TRUE(contains(dry.err, "would write " + (f.rel / "latest-mac.yml").string())) << dry.err;

  // What the dry run printed is the document a real make writes.
  auto made = tool({"make", f.rel.string(), "--version", "2.0.0"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(dry.out, read_file(f.rel / "latest-mac.yml"));
  ASSERT_TRUE(read_config(dry.out).has_value());

  // A release with a problem: the feed and the problem are both shown, nothing is written.
  fs::remove(f.rel / "latest-mac.yml");
  fs::copy(f.src / "app", f.src / "bad", fs::copy_options::recursive);
  fs::create_directory_symlink("/usr", f.src / "bad/Tamrisk Clipway.app/Contents/Frameworks");
  fs::remove(f.rel / "TamriskClipway-2.0.0.app.7z");
  test::make_7z(f.rel / "TamriskClipway-2.0.0.app.7z", f.src / "bad", {"Tamrisk Clipway.app"});
  const auto with_problem = f.listing();
  auto bad = tool({"make", f.rel.string(), "--version", "2.0.0", "--dry-run"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_TRUE(contains(bad.out, "version: \"2.0.0\"")) << bad.out;
  EXPECT_TRUE(contains(bad.err,
                       "problem: installer: unsafe symbolic link in archive: "
                       "Contents/Frameworks -> "))
      << bad.err;
  EXPECT_EQ(f.listing(), with_problem);
}

TEST(ReleaseLoop, AChannelHasItsOwnFeedFile) {
  ReleaseFolder f;
  auto beta = tool({"make", f.rel.string(), "--version", "2.1.0-beta.1", "--channel", "beta"});
  ASSERT_EQ(beta.exit_code, 0) << beta.err;
  EXPECT_EQ(beta.out, (f.rel / "beta-mac.yml").string() + "\n");
  EXPECT_FALSE(fs::exists(f.rel / "latest-mac.yml"));
  ASSERT_EQ(tool({"make", f.rel.string(), "--version", "2.0.0"}).exit_code, 0);

  auto config = read_config(read_file(f.rel / "beta-mac.yml"));
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->version, "2.1.0-beta.1");
  EXPECT_EQ(read_config(read_file(f.rel / "latest-mac.yml"))->version, "2.0.0");

  auto checked = tool({"check", f.rel.string(), "--channel", "beta"});
  expect_checked(checked);

  for (const std::string bad : {"Beta", "../x", "", "-x", "beta/mac"}) {
    SCOPED_TRACE(bad);
    auto refused = tool({"make", f.rel.string(), "--version", "1", "--channel", bad});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(contains(refused.err, "--channel")) << refused.err;
  }
}

TEST(ReleaseLoop, VerboseShowsTheLogLinesAndVersionNamesTheTool) {
  ReleaseFolder f;
  auto made = tool({"make", f.rel.string(), "--version", "2.0.0", "--verbose"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_TRUE(contains(made.err, "command exit status Some(0)")) << made.err;
  // Standard output still carries only the result.
  EXPECT_EQ(made.out, (f.rel / "latest-mac.yml").string() + "\n");

  auto version = tool({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_TRUE(
      version.out.starts_with("kestrel-feed " + std::string(KESTREL_PROJECT_VERSION) + "\n"))
      << version.out;
  EXPECT_TRUE(contains(tool({"--help"}).out, "--verbose"));
}

// The template leaves its hosts empty: no fallback feed is asked for then, where an empty host
// would otherwise make "https:///config/..." and read "config" as a host.
TEST(ReleaseLoop, AProductWithoutAFeedHostAsksNoFallback) {
  test::NginxServer nginx({.root = TempDir("kestrel-empty").path()});
  ASSERT_TRUE(nginx.ok());
  const std::string feed = nginx.http_url("/latest-mac.yml");
  nginx.stop();  // nothing answers there now
  for (const std::string host : {"", "127.0.0.1:1"}) {
    SCOPED_TRACE("feed host \"" + host + "\"");
    test::LogCapture log(log::Level::Info);
    Settings settings = product_settings();
    settings.feed_host = host;
    TempDir home("kestrel-home");
    test::ScopedEnv home_env("HOME", home.path().string());
    test::RecordingApp app;
    auto result = run_install(
        AppInfo{"video", "clipway", "Tamrisk Clipway", "com.tamrisk.clipway", "tamrisk", feed}, app,
        settings, default_install_tools());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(log.contains("try to use https://"), !host.empty()) << log.text();
  }
}

}  // namespace
}  // namespace kestrel
