// The real `kestrel` in its window on a private X server, with the embedded page driving a whole
// installation from a loopback feed. Runs inside private namespaces (../isolate.sh) where the
// build-time hosts resolve to 127.0.0.1 and the throwaway CA is in the system bundle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "silent/e2e_support.h"
#include "support/test_servers.h"
#include "window/output_log.h"
#include "window/window_session.h"
#include "window/window_support.h"
#include "window/x11_probe.h"

namespace kestrel::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::OutputLog;
using test::Process;
using test::screenshot;
using test::TempDir;
using test::XProbe;
using test::Xvfb;

// The polling code below finds the installer window by this title. The trace window is looked up
// under a title of its own, so the two are never confused.
constexpr const char* kTitle = "Tamrisk Clipway Installer";

// window_env for the real installer: no feed address, trace address or proxy of the developer's.
std::map<std::string, std::string> installer_env(const std::string& display, const TempDir& home) {
  auto env = test::window_env(display, home);
  for (const char* name :
       {"FEED_URL", "TRACE_URL", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
    env[name] = "";
  }
  return env;
}

// An application archive big enough that a rate-limited download takes a few seconds, so the
// page is seen mid-run; one support component.
struct WindowFeed {
  // The server hands out files straight from this folder, so the feed object has to outlive the
  // installation.
  TempDir dir{"kestrel-window-feed"};
  std::string app_file = "Tamrisk Clipway-1.2.0.app.7z";

  WindowFeed() {
    TempDir work("kestrel-window-src");
    make_app_bundle(work / "app");
    test::write_file(work / "app/Tamrisk Clipway.app/Contents/Resources/noise.bin",
                     incompressible_bytes(600 * 1024, 7));
    make_7z(work / "app", dir / app_file);
    test::write_file(work / "ff/ffmpeg/bin/ffmpeg", "#!/bin/sh\necho ffmpeg\n");
    make_7z(work / "ff", dir / "ffmpeg-6.1.7z");
    const auto size = [&](const std::string& f) {
      return std::to_string(std::filesystem::file_size(dir / f));
    };
    test::write_file(dir / "latest-mac.yml",
                     "version: 1.2.0\nfiles:\n  - url: \"" + app_file + "\"\n    sha512: \"" +
                         sha512_base64(dir / app_file) + "\"\n    size: " + size(app_file) +
                         "\ncomponments:\n  - role: \"ffmpeg\"\n    version: \"6.1\"\n"
                         "    url: \"ffmpeg-6.1.7z\"\n    md5: \"" +
                         md5_hex(dir / "ffmpeg-6.1.7z") + "\"\n    size: " + size("ffmpeg-6.1.7z") +
                         "\n");
  }
};

TEST(InstallerWindow, PageInstallsFromALoopbackFeedAndQuits) {
  if (auto problem = isolation_problem()) {
    GTEST_SKIP() << *problem;
  }
  Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
  WindowFeed feed;
  test::NginxServer nginx({.root = feed.dir.path(), .limit_rate = "200k"});
  ASSERT_TRUE(nginx.ok());
  Receiver receiver;
  ASSERT_TRUE(receiver.ok());
  TempDir home("kestrel-window-home");
  std::filesystem::create_directories(home / ".fakebin");
  test::write_file(home / ".fakebin/xdg-open",
                   "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$HOME/opened.txt\"\n");
  std::filesystem::permissions(home / ".fakebin/xdg-open", std::filesystem::perms::owner_all);

  const std::string feed_url = nginx.https_url("/latest-mac.yml");
  auto env = installer_env(xvfb.display(), home);
  env["PATH"] = (home / ".fakebin").string() + ":/usr/bin:/bin";
  Process kestrel;
  ASSERT_TRUE(kestrel.start({"timeout", "150", KESTREL_BINARY, "--feed-url", feed_url}, env));
  XProbe x(xvfb.display());
  ASSERT_TRUE(x.ok());

  OutputLog out(kestrel);
  std::optional<test::XWindowInfo> resized;
  bool tracer_ever_mapped = false, shot = false, close_sent = false;
  Clock::time_point downloading{}, main_gone{};
  auto on_line = [&](const std::string& line) {
    if (line.find("postStateToTracker Downloading") != std::string::npos) {
      downloading = Clock::now();
    }
  };
  auto on_pause = [&] {
    auto main = x.find_one(kTitle);
    if (main && main->mapped && main->width == 588 && main->height == 441) {
      resized = main;
    }
    if (main && !shot && downloading != Clock::time_point{} && Clock::now() - downloading > 800ms) {
      screenshot(xvfb.display(), "installer-window-download.png", main->id);
      screenshot(xvfb.display(), "installer-window-screen.png", 0);
      shot = true;
      x.request_close(main->id);
      close_sent = true;
    }
    if (!main && resized && main_gone == Clock::time_point{}) {
      main_gone = Clock::now();
    }
    for (const auto& tracer : x.find("TRACER_WINDOW")) {
      tracer_ever_mapped = tracer_ever_mapped || tracer.mapped;
    }
  };
  out.watch(100s, {.on_line = on_line, .on_pause = on_pause, .poll = 50ms});
  auto code = kestrel.wait(5s);
  SCOPED_TRACE(out.text());

  ASSERT_TRUE(resized.has_value()) << "no 588x441 window titled " << kTitle;
  EXPECT_EQ(resized->x, (Xvfb::kWidth - 586) / 2);
  EXPECT_EQ(resized->y, (Xvfb::kHeight - 380) / 2);
  EXPECT_TRUE(resized->fixed_size);
  EXPECT_FALSE(tracer_ever_mapped);
  EXPECT_TRUE(shot) << "the page never reported Downloading";
  EXPECT_TRUE(close_sent);

  // The page went through the run to its end and quit by itself, despite the close request.
  ASSERT_TRUE(code.has_value()) << "kestrel did not end";
  EXPECT_EQ(*code, 0);
  EXPECT_NE(main_gone, Clock::time_point{}) << "the window never closed";
  if (main_gone != Clock::time_point{}) {
    EXPECT_GE(kestrel.ended() - main_gone, 1300ms) << "exit must follow the close by 1.5 s";
  }
  EXPECT_TRUE(std::filesystem::exists(home / "Applications/Tamrisk Clipway.app/Contents/MacOS"));
  EXPECT_EQ(test::read_file(data_dir(home.path()) / "com.tamrisk.clipway/ffmpeg/bin/ffmpeg"),
            "#!/bin/sh\necho ffmpeg\n");
  std::vector<std::string> types;
  for (const auto& record : receiver.statistics()) {
    types.push_back(record.value("type", ""));
  }
  // Each report is its own command, so two reports close together may arrive in either order;
  // the page thins out progress values only, so even a short unpacking step is reported.
  for (const char* type : {"startup", "parse", "download", "install", "success"}) {
    EXPECT_EQ(std::count(types.begin(), types.end(), type), 1) << type;
  }

  EXPECT_TRUE(out.contains("postStateToTracker Success"));
}

// Every entry under `root` whose name holds `part` (letter case ignored), at any depth.
std::vector<std::filesystem::path> entries_with(const std::filesystem::path& root,
                                                std::string part) {
  auto lower = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
  };
  part = lower(part);
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (lower(it->path().filename().string()).find(part) != std::string::npos) {
      out.push_back(it->path());
    }
  }
  return out;
}

// Cancel pressed over AT-SPI while the archive is downloading (slowly): the page shows the
// cancelled view, the installed application is as it was, no staging folder is left, the partial
// download stays for the next attempt, and the statistics hear "cancel".
TEST(InstallerWindow, CancelMidDownloadKeepsTheOldApplication) {
  if (auto problem = isolation_problem()) {
    GTEST_SKIP() << *problem;
  }
  Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
  WindowFeed feed;
  test::NginxServer nginx({.root = feed.dir.path(), .limit_rate = "8k"});
  ASSERT_TRUE(nginx.ok());
  Receiver receiver;
  ASSERT_TRUE(receiver.ok());
  TempDir home("kestrel-window-home");
  const auto old_binary = home / "Applications/Tamrisk Clipway.app/Contents/MacOS/Tamrisk Clipway";
  test::write_file(old_binary, "#!/bin/sh\necho old\n");
  test::write_file(home / "Applications/Tamrisk Clipway.app/Contents/Info.plist", "<plist/>");

  auto env = installer_env(xvfb.display(), home);
  env["NO_AT_BRIDGE"] = "";  // the accessibility bridge is what the reader reads
  Process reader;
  ASSERT_TRUE(reader.start(
      {"timeout", "200", "dbus-run-session", "--", "/usr/bin/python3", KESTREL_ATSPI_CANCEL,
       "timeout", "150", KESTREL_BINARY, "--feed-url", nginx.https_url("/latest-mac.yml")},
      env));
  OutputLog out(reader);
  out.read_rest(190s);
  SCOPED_TRACE(out.text());
  EXPECT_EQ(reader.wait(20s), 0);
  EXPECT_TRUE(out.contains("found: push button 'Cancel' while downloading"));
  EXPECT_TRUE(out.contains("The installation was cancelled."));
  EXPECT_TRUE(out.contains("found: the installer ended with 0"));

  EXPECT_EQ(test::read_file(old_binary), "#!/bin/sh\necho old\n");
  EXPECT_FALSE(std::filesystem::exists(
      home / "Applications/Tamrisk Clipway.app/Contents/Resources/noise.bin"));
  EXPECT_EQ(entries_with(home.path(), ".kestrel-staging-"), std::vector<std::filesystem::path>{});
  EXPECT_FALSE(entries_with(data_dir(home.path()), "-1.2.0.app.7z").empty())
      << "the partial download was removed";
  std::vector<std::string> types;
  for (const auto& record : receiver.statistics()) {
    types.push_back(record.value("type", ""));
  }
  EXPECT_EQ(std::count(types.begin(), types.end(), "cancel"), 1);
  EXPECT_EQ(std::count(types.begin(), types.end(), "success"), 0);
}

}  // namespace
}  // namespace kestrel::e2e
