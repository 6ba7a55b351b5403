// The installer window on a private X server: the harness (tests/e2e/window/harness.cpp) runs the
// real shell and the embedded page with stand-in commands. Checks the window's attributes, the
// bridge end to end (events, replies, host services, close veto), the page origin, the hidden
// trace window and the quit sequence, and saves screenshots under tests/artifacts/.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/test_servers.h"
#include "window/window_session.h"
#include "window/x11_probe.h"

namespace kestrel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kTitle = "Tamrisk Clipway Installer";

std::map<std::string, std::string> window_env(const std::string& display, const TempDir& home) {
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  return {{"DISPLAY", display},
          {"HOME", home.path().string()},
          {"XDG_RUNTIME_DIR", (home / "run").string()},
          {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
          {"GSETTINGS_BACKEND", "memory"},
          {"NO_AT_BRIDGE", "1"},
          {"WAYLAND_DISPLAY", ""},
          {"TRACE_URL", ""}};
}

// The whole screen, or one window when `window` is given.
void screenshot(const std::string& display, const std::string& name, Window window = 0) {
  std::filesystem::create_directories(KESTREL_ARTIFACTS_DIR);
  Process import;
  std::string file = std::string(KESTREL_ARTIFACTS_DIR) + "/" + name;
  std::string target = window == 0 ? "root" : std::to_string(window);
  ASSERT_TRUE(import.start({"import", "-display", display, "-window", target, file}, {}));
  ASSERT_EQ(import.wait(20s), 0) << "import failed for " << file;
}

bool contains(const std::vector<std::string>& lines, const std::string& needle) {
  for (const auto& l : lines) {
    if (l.find(needle) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(Window, StartFailsWithAMessageWithoutADisplay) {
  TempDir home("kestrel-window");
  auto env = window_env(":7913", home);  // no server there
  Process harness;
  ASSERT_TRUE(harness.start({"timeout", "150", KESTREL_WINDOW_HARNESS}, env));
  std::vector<std::string> lines;
  while (auto line = harness.read_line(20s)) {
    lines.push_back(*line);
  }
  EXPECT_EQ(harness.wait(20s), 1);
  EXPECT_TRUE(contains(lines, "error while running the installer: cannot open the display"));
}

class WindowRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
    ASSERT_TRUE(tracker.ok());
  }

  Xvfb xvfb;
  TempDir home{"kestrel-window"};
  FaultServer tracker{FaultServerOptions{.routes = {{"/track.html",
                                                     {{"body", "<html><body>tracked</body></html>"},
                                                      {"content_type", "text/html"}}}}}};
};

TEST_F(WindowRun, PageDrivesARunToTheEndAndQuits) {
  auto env = window_env(xvfb.display(), home);
  env["TRACE_URL"] = tracker.url("/track.html");
  env["HARNESS_STEP_MS"] = "250";
  Process harness;
  ASSERT_TRUE(harness.start({"timeout", "150", KESTREL_WINDOW_HARNESS}, env));
  XProbe x(xvfb.display());
  ASSERT_TRUE(x.ok());

  std::vector<std::string> lines;
  std::optional<XWindowInfo> first_seen, resized;
  bool tracer_seen = false, tracer_ever_mapped = false, close_sent = false, shot = false;
  Clock::time_point quit_asked{}, main_gone{};
  const auto deadline = Clock::now() + 90s;
  while (Clock::now() < deadline) {
    if (auto line = harness.read_line(50ms)) {
      lines.push_back(*line);
      if (line->find("harness: quit_app") != std::string::npos) {
        quit_asked = Clock::now();
      }
      if (!shot && line->find("harness: Downloading 50") != std::string::npos) {
        std::this_thread::sleep_for(400ms);  // let the page paint the progress
        screenshot(xvfb.display(), "window-download-screen.png");
        if (auto main = x.find_one(kTitle)) {
          screenshot(xvfb.display(), "window-download.png", main->id);
        }
        shot = true;
      }
      continue;
    }
    if (harness.wait(0ms)) {
      break;
    }
    auto main = x.find_one(kTitle);
    if (main && !first_seen) {
      first_seen = main;
    }
    if (main && main->mapped && main->width == 588 && main->height == 441) {
      resized = main;
      if (shot && !close_sent) {
        x.request_close(main->id);
        close_sent = true;
      }
    }
    if (!main && first_seen && main_gone == Clock::time_point{}) {
      main_gone = Clock::now();
    }
    for (const auto& tracer : x.find("TRACER_WINDOW")) {
      tracer_seen = true;
      tracer_ever_mapped = tracer_ever_mapped || tracer.mapped;
    }
  }
  auto code = harness.wait(5s);
  std::string all;
  for (const auto& l : lines) {
    all += l + "\n";
  }
  SCOPED_TRACE(all);

  // The window: title, centred at its creation size, then the page's size; fixed for the user.
  ASSERT_TRUE(first_seen.has_value()) << "no window titled " << kTitle;
  ASSERT_TRUE(resized.has_value()) << "the page's size 588x441 was never applied";
  EXPECT_EQ(resized->x, (Xvfb::kWidth - 586) / 2);
  EXPECT_EQ(resized->y, (Xvfb::kHeight - 380) / 2);
  EXPECT_TRUE(resized->fixed_size) << "min " << resized->min_width << "x" << resized->min_height
                                   << " max " << resized->max_width << "x" << resized->max_height;
  EXPECT_EQ(resized->max_width, 588);
  EXPECT_EQ(resized->max_height, 441);

  // The trace window exists and is never shown, also after it was sent to tracking addresses.
  EXPECT_TRUE(tracer_seen);
  EXPECT_FALSE(tracer_ever_mapped);
  // A report that follows another at once replaces it before it is sent: only the latest state
  // is certain to be visited.
  auto visits = tracker.requests();
  ASSERT_FALSE(visits.empty()) << "the trace window never loaded the tracking address";
  EXPECT_EQ(visits.back().path, "/track.html");
  EXPECT_TRUE(visits.back().query.starts_with("state=Success&nocache=")) << visits.back().query;
  EXPECT_TRUE(contains(lines, "window TRACER_WINDOW loaded " + tracker.url("/track.html?state=")));

  // Page origin, as the page sees it.
  EXPECT_TRUE(contains(lines, "probe: 404 404"));
  EXPECT_TRUE(contains(lines, "probe: index 200 text/html"));
  EXPECT_TRUE(contains(lines, "probe: trace 200 heading"));
  EXPECT_TRUE(contains(lines, "probe: still kestrel://app/"));
  EXPECT_TRUE(contains(lines, "refused to leave the page for http://127.0.0.1:65000/left"));
  if (KESTREL_REAL_PAGE) {
    EXPECT_TRUE(contains(lines, "probe: font 200 font/ttf"));
  }

  // The close button was vetoed: the run went on to the end.
  EXPECT_TRUE(close_sent);
  if (!KESTREL_REAL_PAGE) {
    EXPECT_TRUE(contains(lines, "page: close requested"));
    EXPECT_TRUE(contains(lines, R"(page: install finished {"error":false,"message":null})"));
  }
  EXPECT_TRUE(contains(lines, "harness: install"));
  EXPECT_TRUE(contains(lines, "harness: state Success"));

  // After success the page quits: "main" goes at once, the process 1.5 s later with code 0.
  ASSERT_NE(quit_asked, Clock::time_point{}) << "the page never called quit_app";
  ASSERT_NE(main_gone, Clock::time_point{});
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_GE(harness.ended() - quit_asked, 1400ms);
  EXPECT_LT(main_gone - quit_asked, 1400ms);
}

// Without a tracking address the trace window keeps its own page from start to end; a failed run
// reaches the page, which stays open.
TEST_F(WindowRun, FailedRunWithoutTrackingAddress) {
  auto env = window_env(xvfb.display(), home);
  env["HARNESS_STEP_MS"] = "20";
  env["HARNESS_FAIL"] = "1";
  Process harness;
  ASSERT_TRUE(harness.start({"timeout", "150", KESTREL_WINDOW_HARNESS}, env));
  XProbe x(xvfb.display());
  ASSERT_TRUE(x.ok());

  std::vector<std::string> lines;
  bool finished = false;
  const auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline && !finished) {
    auto line = harness.read_line(100ms);
    if (!line) {
      ASSERT_FALSE(harness.wait(0ms).has_value()) << "the harness ended early";
      continue;
    }
    lines.push_back(*line);
    // The failed run's last report: the page has handled install_finished.
    finished = line->find("harness: state Error") != std::string::npos;
  }
  std::string all;
  for (const auto& l : lines) {
    all += l + "\n";
  }
  SCOPED_TRACE(all);
  ASSERT_TRUE(finished);
  std::this_thread::sleep_for(1500ms);  // time for a wrong quit or navigation to show
  while (auto line = harness.read_line(100ms)) {
    lines.push_back(*line);
  }

  EXPECT_FALSE(harness.wait(0ms).has_value()) << "the installer quit after a failed run";
  EXPECT_TRUE(x.find_one(kTitle).has_value());
  EXPECT_TRUE(contains(lines, "window TRACER_WINDOW loaded kestrel://app/trace.html"));
  EXPECT_FALSE(contains(lines, "window TRACER_WINDOW loaded http"));
  EXPECT_TRUE(tracker.requests().empty());
  if (!KESTREL_REAL_PAGE) {
    EXPECT_TRUE(contains(
        lines, R"(page: install finished {"error":true,"message":"get yml info failure"})"));
  }
  screenshot(xvfb.display(), "window-error-screen.png");
  if (auto main = x.find_one(kTitle)) {
    screenshot(xvfb.display(), "window-error.png", main->id);
  }
}

// A close request the page does not veto closes the window; with only the hidden trace window
// left, the process ends too instead of lingering unseen.
TEST_F(WindowRun, UnvetoedCloseEndsTheProcess) {
  auto env = window_env(xvfb.display(), home);
  env["HARNESS_STEP_MS"] = "20";
  env["HARNESS_FAIL"] = "1";
  env["HARNESS_UNVETO"] = "1";
  Process harness;
  ASSERT_TRUE(harness.start({"timeout", "150", KESTREL_WINDOW_HARNESS}, env));
  XProbe x(xvfb.display());
  ASSERT_TRUE(x.ok());

  std::vector<std::string> lines;
  bool close_sent = false;
  const auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline && !harness.wait(0ms)) {
    if (auto line = harness.read_line(100ms)) {
      lines.push_back(*line);
      continue;
    }
    // Sent once the page's own veto has been lifted and its failed run has been handled.
    if (!close_sent && contains(lines, "probe: unvetoed") &&
        contains(lines, "harness: state Error")) {
      auto main = x.find_one(kTitle);
      ASSERT_TRUE(main.has_value());
      x.request_close(main->id);
      close_sent = true;
    }
  }
  std::string all;
  for (const auto& l : lines) {
    all += l + "\n";
  }
  SCOPED_TRACE(all);
  EXPECT_TRUE(close_sent);
  EXPECT_EQ(harness.wait(5s), 0);
  EXPECT_TRUE(contains(lines, "window main closed by the user"));
  EXPECT_FALSE(contains(lines, "harness: quit_app"));
}

// The native dialogs the page can open: each shows up as a window of its own and answers the page
// once it is dismissed (here the way a window manager closes it: cancelled, so null).
TEST_F(WindowRun, MessageBoxAndFolderChooserAnswerWhenDismissed) {
  auto env = window_env(xvfb.display(), home);
  env["HARNESS_STEP_MS"] = "20";
  env["HARNESS_FAIL"] = "1";
  env["HARNESS_DIALOGS"] = "1";
  Process harness;
  ASSERT_TRUE(harness.start({"timeout", "150", KESTREL_WINDOW_HARNESS}, env));
  XProbe x(xvfb.display());
  ASSERT_TRUE(x.ok());

  std::vector<std::string> lines;
  std::map<std::string, bool> closed = {{"Harness box", false}, {"Choose a folder", false}};
  const auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline && !(contains(lines, "probe: reply 800001 true null") &&
                                      contains(lines, "probe: reply 800002 true null"))) {
    if (auto line = harness.read_line(100ms)) {
      lines.push_back(*line);
      continue;
    }
    ASSERT_FALSE(harness.wait(0ms).has_value()) << "the harness ended early";
    for (auto& [title, done] : closed) {
      if (auto dialog = x.find_one(title); dialog && dialog->mapped && !done) {
        const char* id = title == "Harness box" ? "800001" : "800002";
        EXPECT_FALSE(contains(lines, std::string("probe: reply ") + id))
            << title << " answered before it was dismissed";
        x.request_close(dialog->id);
        done = true;
      }
    }
  }
  std::string all;
  for (const auto& l : lines) {
    all += l + "\n";
  }
  SCOPED_TRACE(all);
  EXPECT_TRUE(closed["Harness box"]) << "no message box was shown";
  EXPECT_TRUE(closed["Choose a folder"]) << "no folder chooser was shown";
  EXPECT_TRUE(contains(lines, "probe: reply 800001 true null"));
  EXPECT_TRUE(contains(lines, "probe: reply 800002 true null"));
  // Each dialog answers once.
  std::this_thread::sleep_for(500ms);
  while (auto line = harness.read_line(100ms)) {
    lines.push_back(*line);
  }
  int replies = 0;
  for (const auto& l : lines) {
    replies += l.find("probe: reply 8000") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(replies, 2);
  EXPECT_TRUE(x.find_one(kTitle).has_value()) << "the installer window must stay";
}

}  // namespace
}  // namespace kestrel::test
