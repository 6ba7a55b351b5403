// The installer window on a private X server: the harness (tests/e2e/window/harness.cpp) runs the
// real shell and the embedded page with stand-in commands. Checks the window's attributes, the
// bridge end to end (events, replies, host services, close veto), the page origin, the hidden
// trace window and the quit sequence, and saves screenshots under tests/artifacts/.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/test_servers.h"
#include "window/output_log.h"
#include "window/window_session.h"
#include "window/window_support.h"
#include "window/x11_probe.h"

namespace kestrel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Stop = OutputLog::Stop;

constexpr const char* kTitle = "Tamrisk Clipway Installer";

// The harness under `timeout`, so that it ends even when this test process dies.
bool start_harness(Process& harness, const std::map<std::string, std::string>& env) {
  return harness.start({"timeout", "150", KESTREL_WINDOW_HARNESS}, env);
}

// The states the harness was asked to report, in the order the page asked.
std::vector<std::string> reported_states(const std::vector<std::string>& lines) {
  const std::string mark = "harness: state ";
  std::vector<std::string> states;
  for (const auto& l : lines) {
    if (auto at = l.find(mark); at != std::string::npos) {
      states.push_back(l.substr(at + mark.size()));
    }
  }
  return states;
}

// The state of each visit of the tracking page, in the order the server saw them.
std::vector<std::string> visited_states(const std::vector<RecordedRequest>& visits) {
  std::vector<std::string> states;
  for (const auto& v : visits) {
    const auto begin = v.query.find("state=");
    const auto end = v.query.find('&');
    states.push_back(begin == std::string::npos ? "?" + v.query
                                                : v.query.substr(begin + 6, end - begin - 6));
  }
  return states;
}

// The position of the first line holding `needle`, or nothing.
std::optional<std::size_t> line_of(const OutputLog& out, std::string_view needle) {
  const auto& lines = out.lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(needle) != std::string::npos) {
      return i;
    }
  }
  return std::nullopt;
}

// Asks the harness for its barrier through the page (HARNESS_SETTLE) and reads on until it is
// passed: whatever the page was about to do by then has reached the output.
bool settle(OutputLog& out, const std::filesystem::path& file) {
  std::ofstream(file).put('\n');
  return out.read_until([&] { return out.contains("probe: settled"); }, 60s);
}

// The page processes WebKit started for the harness: they stay in its process group.
std::vector<pid_t> page_processes(pid_t group) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) {
      continue;
    }
    const std::string comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0, pgrp = 0;
    rest >> state >> parent >> pgrp;
    if (comm.starts_with("WebKitWebProces") && pgrp == group && state != "Z") {
      found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return found;
}

TEST(Window, StartFailsWithAMessageWithoutADisplay) {
  TempDir home("kestrel-window");
  auto env = window_env(":7913", home);  // no server there
  Process harness;
  ASSERT_TRUE(start_harness(harness, env));
  OutputLog out(harness);
  out.read_rest(20s);
  EXPECT_EQ(harness.wait(20s), 1);
  EXPECT_TRUE(out.contains("error while running the installer: cannot open the display"));
}

class WindowRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
    ASSERT_TRUE(tracker.ok());
  }

  // A run that fails after a few quick steps: the page's way to its error view.
  std::map<std::string, std::string> failing_run_env() const {
    auto env = window_env(xvfb.display(), home);
    env["HARNESS_STEP_MS"] = "20";
    env["HARNESS_FAIL"] = "1";
    env["HARNESS_SETTLE"] = settle_file().string();
    return env;
  }
  std::filesystem::path settle_file() const { return home / "settle"; }

  // The reader (atspi_window.py) with the harness it runs under it, read to the end of its
  // output; the reader opens the harness's gates once it has read each state.
  struct AtspiRead {
    Process reader;
    OutputLog out{reader};
  };
  void read_over_atspi(std::map<std::string, std::string> env, AtspiRead& read) {
    env["NO_AT_BRIDGE"] = "";  // the accessibility bridge is what the reader reads
    env["HARNESS_GATE"] = (home / "gate").string();
    std::filesystem::create_directories(home / "gate");
    ASSERT_TRUE(read.reader.start({"timeout", "200", "dbus-run-session", "--", "/usr/bin/python3",
                                   KESTREL_ATSPI_READER, KESTREL_WINDOW_HARNESS},
                                  env));
    read.out.read_rest(180s);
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
  env["HARNESS_STILL"] = (home / "still").string();
  Process harness;
  ASSERT_TRUE(start_harness(harness, env));
  XProbe x(xvfb.display());
  ASSERT_TRUE(x.ok());

  OutputLog out(harness);
  std::optional<XWindowInfo> first_seen, resized;
  std::vector<XProbe::Icon> icons;
  bool tracer_seen = false, tracer_ever_mapped = false, close_sent = false, shot = false;
  Clock::time_point quit_asked{}, main_gone{};
  auto on_line = [&](const std::string& line) {
    if (line.find("harness: quit_app") != std::string::npos) {
      quit_asked = Clock::now();
    }
    // The page is asked where it is once the shell has refused its navigation, not a while after.
    if (line.find("refused to leave the page for http://127.0.0.1:65000/left") !=
        std::string::npos) {
      std::ofstream(home / "still").put('\n');
    }
    if (!shot && line.find("harness: Downloading 50") != std::string::npos) {
      std::this_thread::sleep_for(400ms);  // let the page paint the progress
      screenshot(xvfb.display(), "window-download-screen.png");
      if (auto main = x.find_one(kTitle)) {
        screenshot(xvfb.display(), "window-download.png", main->id);
      }
      shot = true;
    }
  };
  auto on_pause = [&] {
    auto main = x.find_one(kTitle);
    if (main && !first_seen) {
      first_seen = main;
    }
    // The window may be seen before its icon property is set.
    if (main && icons.empty()) {
      icons = x.icons(main->id);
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
  };
  out.watch(90s, {.on_line = on_line, .on_pause = on_pause, .poll = 50ms});
  auto code = harness.wait(5s);
  out.read_rest(2s);  // the last lines may have come after the last look
  SCOPED_TRACE(out.text());

  // The window: title, centred at its creation size, then the page's size; fixed for the user.
  ASSERT_TRUE(first_seen.has_value()) << "no window titled " << kTitle;
  ASSERT_TRUE(resized.has_value()) << "the page's size 588x441 was never applied";
  EXPECT_EQ(resized->x, (Xvfb::kWidth - 586) / 2);
  EXPECT_EQ(resized->y, (Xvfb::kHeight - 380) / 2);
  EXPECT_TRUE(resized->fixed_size) << "min " << resized->min_width << "x" << resized->min_height
                                   << " max " << resized->max_width << "x" << resized->max_height;
  EXPECT_EQ(resized->max_width, 588);
  EXPECT_EQ(resized->max_height, 441);

  // The product's icon, not the toolkit's: the largest size is the green tile of the logo.
  ASSERT_FALSE(icons.empty()) << "the window has no icon";
  const auto& largest = icons.front();
  EXPECT_EQ(largest.width, 256);
  EXPECT_EQ(largest.height, 256);
  ASSERT_EQ(largest.argb.size(), 256u * 256u);
  const unsigned long edge = largest.argb[128 * 256 + 24];  // left of the play mark, on the tile
  EXPECT_EQ((edge >> 24) & 0xff, 0xffu) << std::hex << edge;
  EXPECT_GT((edge >> 8) & 0xff, (edge >> 16) & 0xff) << std::hex << edge;  // green over red

  // The trace window exists and is never shown, also after it was sent to tracking addresses.
  EXPECT_TRUE(tracer_seen);
  EXPECT_FALSE(tracer_ever_mapped);
  // Every reported state visited the tracking page once, in the order reported.
  auto visits = tracker.requests();
  ASSERT_FALSE(visits.empty()) << "the trace window never loaded the tracking address";
  for (const auto& v : visits) {
    EXPECT_EQ(v.path, "/track.html");
  }
  // The quit report's visit may still be on its way when the process ends 1.5 s later.
  auto expected = reported_states(out.lines());
  if (!expected.empty() && expected.back() == "Quit" && visited_states(visits).back() != "Quit") {
    expected.pop_back();
  }
  EXPECT_EQ(visited_states(visits), expected);
  EXPECT_TRUE(out.contains("window TRACER_WINDOW loaded " + tracker.url("/track.html?state=")));

  // Page origin, as the page sees it.
  EXPECT_TRUE(out.contains("probe: 404 404"));
  EXPECT_TRUE(out.contains("probe: index 200 text/html"));
  EXPECT_TRUE(out.contains("probe: trace 200 heading"));
  EXPECT_TRUE(out.contains("probe: still kestrel://app/"));
  EXPECT_TRUE(out.contains("refused to leave the page for http://127.0.0.1:65000/left"));
  if (KESTREL_REAL_PAGE) {
    EXPECT_TRUE(out.contains("probe: font 200 font/ttf"));
  }

  // The close button was vetoed: the run went on to the end.
  EXPECT_TRUE(close_sent);
  if (!KESTREL_REAL_PAGE) {
    EXPECT_TRUE(out.contains("page: close requested"));
    EXPECT_TRUE(out.contains(R"(page: install finished {"error":false,"message":null})"));
  }
  EXPECT_TRUE(out.contains("harness: install"));
  EXPECT_TRUE(out.contains("harness: state Success"));

  // After success the page quits: "main" goes at once, the process 1.5 s later with code 0.
  ASSERT_NE(quit_asked, Clock::time_point{}) << "the page never called quit_app";
  ASSERT_NE(main_gone, Clock::time_point{});
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_GE(harness.ended() - quit_asked, 1400ms);
  // At once: the window went while quit_app still waited to end the process, not with the exit.
  const auto quit_line = line_of(out, "harness: quit_app");
  const auto gone = line_of(out, "window main is gone");
  const auto exit_line = line_of(out, "exit with code 0");
  ASSERT_TRUE(quit_line && gone && exit_line) << "quit_app, main's end or the exit not logged";
  EXPECT_LT(*quit_line, *gone);
  EXPECT_LT(*gone, *exit_line) << "main went only with the process";
}

// Without a tracking address the trace window keeps its own page from start to end; a failed run
// reaches the page, which stays open.
TEST_F(WindowRun, FailedRunWithoutTrackingAddress) {
  auto env = failing_run_env();
  Process harness;
  ASSERT_TRUE(start_harness(harness, env));
  XProbe x(xvfb.display());
  ASSERT_TRUE(x.ok());

  OutputLog out(harness);
  // The failed run's last report: the page has handled install_finished.
  const auto stop = out.watch(60s, {.done = [&] { return out.contains("harness: state Error"); }});
  SCOPED_TRACE(out.text());
  ASSERT_NE(stop, Stop::ended) << "the harness ended early";
  ASSERT_TRUE(out.contains("harness: state Error"));
  // A wrong quit or navigation would be asked for in answer to the failed run: before the barrier.
  ASSERT_TRUE(settle(out, settle_file())) << "the page never passed the barrier";

  EXPECT_FALSE(out.contains("calls quit_app")) << "the page quit after a failed run";
  EXPECT_FALSE(out.contains("calls write_extra_app_info"));
  EXPECT_FALSE(out.contains("harness: trace address")) << "the trace window was sent away";
  EXPECT_FALSE(harness.wait(0ms).has_value()) << "the installer quit after a failed run";
  EXPECT_TRUE(x.find_one(kTitle).has_value());
  EXPECT_TRUE(out.contains("window TRACER_WINDOW loaded kestrel://app/trace.html"));
  EXPECT_FALSE(out.contains("window TRACER_WINDOW loaded http"));
  EXPECT_TRUE(tracker.requests().empty());
  if (!KESTREL_REAL_PAGE) {
    EXPECT_TRUE(
        out.contains(R"(page: install finished {"error":true,"message":"get yml info failure"})"));
  }
  screenshot(xvfb.display(), "window-error-screen.png");
  if (auto main = x.find_one(kTitle)) {
    screenshot(xvfb.display(), "window-error.png", main->id);
  }
}

// The window as assistive technology reads it: over AT-SPI, from WebKitGTK's accessibility tree,
// with the accessibility bus of a private session bus. tests/e2e/window/atspi_window.py runs the
// harness and opens its gates once it has read each state.
TEST_F(WindowRun, AssistiveTechnologyReadsTheInstallButtonTheProgressAndTheError) {
  if (!KESTREL_REAL_PAGE) {
    GTEST_SKIP() << "built with the fallback page";
  }
  AtspiRead read;
  ASSERT_NO_FATAL_FAILURE(read_over_atspi(failing_run_env(), read));
  const OutputLog& out = read.out;
  SCOPED_TRACE(out.text());
  EXPECT_EQ(read.reader.wait(20s), 0);
  EXPECT_TRUE(out.contains("found: push button 'Install'"));
  EXPECT_TRUE(out.contains("found: progress bar 'Downloading...' valuetext '50%, 26 MB of 52 MB'"));
  EXPECT_TRUE(out.contains("get yml info failure'"));
  EXPECT_TRUE(out.contains("found: push button 'Retry' focusable=True"));
  EXPECT_FALSE(out.contains("missing:"));
}

// A proxy that asks for a sign-in: the real page in the real window shows the dialog as assistive
// technology reads it, takes what is typed into its fields and starts the run again with it.
TEST_F(WindowRun, ProxyAskingForASignInGetsTheDialogAndTheRunStartsAgain) {
  if (!KESTREL_REAL_PAGE) {
    GTEST_SKIP() << "built with the fallback page";
  }
  auto env = window_env(xvfb.display(), home);
  env["HARNESS_STEP_MS"] = "20";
  env["HARNESS_PROXY_407"] = "1";
  env["HARNESS_PROXY_USER"] = "corp\\jdoe";
  env["HARNESS_PROXY_PASSWORD"] = "Wint3r pass!";
  AtspiRead read;
  ASSERT_NO_FATAL_FAILURE(read_over_atspi(env, read));
  const OutputLog& out = read.out;
  SCOPED_TRACE(out.text());
  EXPECT_EQ(read.reader.wait(20s), 0);
  EXPECT_TRUE(out.contains("found: dialog 'Proxy sign-in' described 'The proxy "));
  EXPECT_TRUE(out.contains("proxy.corp.example:3128"));
  EXPECT_TRUE(out.contains("found: entry 'User name' focused=True"));
  EXPECT_TRUE(out.contains("found: password text 'Password'"));
  EXPECT_TRUE(out.contains("harness: sign-in for the proxy proxy.corp.example:3128 as typed"));
  EXPECT_EQ(out.count("harness: install"), 2);
  EXPECT_TRUE(out.contains("found: the harness ended with 0"));
  EXPECT_FALSE(out.contains("Wint3r"));
  EXPECT_FALSE(out.contains("missing:"));
}

// A close request the page does not veto closes the window; with only the hidden trace window
// left, the process ends too instead of lingering unseen.
TEST_F(WindowRun, UnvetoedCloseEndsTheProcess) {
  auto env = failing_run_env();
  env["HARNESS_UNVETO"] = "1";
  Process harness;
  ASSERT_TRUE(start_harness(harness, env));
  XProbe x(xvfb.display());
  ASSERT_TRUE(x.ok());

  OutputLog out(harness);
  bool close_sent = false;
  out.watch(60s, {.on_pause = [&] {
              // Sent once the page's own veto has been lifted and its failed run has been
              // handled.
              if (!close_sent && out.contains("probe: unvetoed") &&
                  out.contains("harness: state Error")) {
                auto main = x.find_one(kTitle);
                ASSERT_TRUE(main.has_value());
                x.request_close(main->id);
                close_sent = true;
              }
            }});
  if (HasFatalFailure()) {
    return;
  }
  SCOPED_TRACE(out.text());
  EXPECT_TRUE(close_sent);
  EXPECT_EQ(harness.wait(5s), 0);
  EXPECT_TRUE(out.contains("window main closed by the user"));
  EXPECT_FALSE(out.contains("harness: quit_app"));
}

// The native dialogs the page can open: each shows up as a window of its own and answers the page
// once it is dismissed (here the way a window manager closes it: cancelled, so null).
TEST_F(WindowRun, MessageBoxAndFolderChooserAnswerWhenDismissed) {
  auto env = failing_run_env();
  env["HARNESS_DIALOGS"] = "1";
  Process harness;
  ASSERT_TRUE(start_harness(harness, env));
  XProbe x(xvfb.display());
  ASSERT_TRUE(x.ok());

  OutputLog out(harness);
  std::map<std::string, bool> closed = {{"Harness box", false}, {"Choose a folder", false}};
  auto both_answered = [&] {
    return out.contains("probe: reply 800001 true null") &&
           out.contains("probe: reply 800002 true null");
  };
  auto dismiss_dialogs = [&] {
    for (auto& [title, done] : closed) {
      if (auto dialog = x.find_one(title); dialog && dialog->mapped && !done) {
        const char* id = title == "Harness box" ? "800001" : "800002";
        EXPECT_FALSE(out.contains(std::string("probe: reply ") + id))
            << title << " answered before it was dismissed";
        x.request_close(dialog->id);
        done = true;
      }
    }
  };
  const auto stop = out.watch(60s, {.done = both_answered, .on_pause = dismiss_dialogs});
  SCOPED_TRACE(out.text());
  ASSERT_NE(stop, Stop::ended) << "the harness ended early";
  EXPECT_TRUE(closed["Harness box"]) << "no message box was shown";
  EXPECT_TRUE(closed["Choose a folder"]) << "no folder chooser was shown";
  EXPECT_TRUE(out.contains("probe: reply 800001 true null"));
  EXPECT_TRUE(out.contains("probe: reply 800002 true null"));
  // Each dialog answers once: a second answer, sent as the dialog went, comes before the barrier.
  ASSERT_TRUE(settle(out, settle_file())) << "the page never passed the barrier";
  EXPECT_EQ(out.count("probe: reply 8000"), 2);
  EXPECT_TRUE(x.find_one(kTitle).has_value()) << "the installer window must stay";
}

// Reports in quick succession, each a navigation of the trace window: every one reaches the
// tracking server once and in the order reported, none cancels another.
TEST_F(WindowRun, EveryReportedStateVisitsTheTrackingPageOnceInOrder) {
  // How far apart the harness's run emits its states: the page thins out progress values only,
  // so even the fast run reports every state once, in order.
  for (const char* step : {"1", "30"}) {
    SCOPED_TRACE(std::string("steps of ") + step + " ms");
    FaultServer server{FaultServerOptions{
        .routes = {
            {"/track.html",
             {{"body", "<html><body>tracked</body></html>"}, {"content_type", "text/html"}}}}}};
    ASSERT_TRUE(server.ok());
    auto env = window_env(xvfb.display(), home);
    env["TRACE_URL"] = server.url("/track.html");
    env["HARNESS_STEP_MS"] = step;
    env["HARNESS_FAIL"] = "1";
    Process harness;
    ASSERT_TRUE(start_harness(harness, env));

    OutputLog out(harness);
    auto ended = [&] {
      return out.contains("harness: state Error") &&
             server.requests().size() >= reported_states(out.lines()).size();
    };
    const auto stop = out.watch(90s, {.done = ended});
    SCOPED_TRACE(out.text());
    ASSERT_NE(stop, Stop::ended) << "the harness ended early";
    const auto reported = reported_states(out.lines());
    ASSERT_GE(reported.size(), 3u);
    EXPECT_EQ(reported.front(), "Startup");
    EXPECT_EQ(reported.back(), "Error");
    if (KESTREL_REAL_PAGE) {
      EXPECT_EQ(reported, (std::vector<std::string>{"Startup", "Parsing", "Downloading",
                                                    "Installing", "Error"}));
    }
    EXPECT_EQ(visited_states(server.requests()), reported);
  }
}

// Navigations posted in a row from one thread, before the trace window's own page is in: each
// waits for the one before, so every address is visited, in order.
TEST_F(WindowRun, NavigationsPostedInARowEachReachTheirAddressInOrder) {
  auto env = failing_run_env();
  env["HARNESS_BURST"] = tracker.url("/track.html");
  Process harness;
  ASSERT_TRUE(start_harness(harness, env));
  const std::vector<std::string> expected = {"burst0", "burst1", "burst2", "burst3",
                                             "burst4", "burst5", "burst6", "burst7"};
  OutputLog out(harness);
  const std::string last =
      "window TRACER_WINDOW committed " + tracker.url("/track.html?state=burst7&nocache=7");
  const auto stop = out.watch(90s, {.done = [&] { return out.contains(last); }});
  SCOPED_TRACE(out.text());
  ASSERT_NE(stop, Stop::ended) << "the harness ended early";
  EXPECT_EQ(visited_states(tracker.requests()), expected);
}

// The installer page's process dies: the page is loaded again once. When it dies a second time a
// message says where the log is, and closing it ends the process with 1. (The message is modal:
// the installer window takes no close request while it is up; the shell lifts the veto all the
// same, which the unit tests of the shell base check.)
TEST_F(WindowRun, DeadPageIsReloadedOnceThenTheInstallerEndsWithOne) {
  {
    TempDir run_home{"kestrel-window"};
    auto env = window_env(xvfb.display(), run_home);
    env["HARNESS_STEP_MS"] = "1";
    env["HARNESS_FAIL"] = "1";
    Process harness;
    ASSERT_TRUE(start_harness(harness, env));
    XProbe x(xvfb.display());
    ASSERT_TRUE(x.ok());

    OutputLog out(harness);
    auto read_until = [&](const std::function<bool()>& done) { return out.read_until(done, 60s); };
    auto kill_pages = [&] {
      auto pages = page_processes(harness.pid());
      for (pid_t pid : pages) {
        ::kill(pid, SIGKILL);
      }
      return !pages.empty();
    };

    // The page has run and handled its failed run.
    ASSERT_TRUE(read_until([&] { return out.contains("harness: state Error"); }));
    ASSERT_TRUE(kill_pages()) << "no page process found";
    ASSERT_TRUE(read_until([&] { return out.contains("reloading the page"); }));
    // The page is back: it starts over with init.
    ASSERT_TRUE(read_until([&] { return out.count("harness: init") == 2; }));
    ASSERT_TRUE(read_until([&] { return out.count("harness: state Error") == 2; }));
    EXPECT_FALSE(out.contains("giving up"));

    ASSERT_TRUE(kill_pages()) << "no page process found after the reload";
    ASSERT_TRUE(read_until([&] { return out.contains("giving up"); }));
    EXPECT_TRUE(out.contains("the log is at " + (run_home / "harness.log").string()));
    EXPECT_EQ(out.count("harness: init"), 2) << "reloaded a second time";

    // The message is a second window under the product's name, beside the installer window.
    std::optional<XWindowInfo> main, message;
    auto find_message = [&] {
      std::optional<XWindowInfo> first;
      for (const auto& w : x.find(kTitle)) {
        if (!w.mapped) {
          continue;
        }
        if (!first) {
          first = w;
        } else {
          // GTK maps the installer window first, so its X window is the older one.
          main = w.id < first->id ? w : *first;
          message = w.id < first->id ? *first : w;
        }
      }
    };
    out.watch(30s, {.done = [&] { return message.has_value(); }, .on_pause = find_message});
    SCOPED_TRACE(out.text());
    ASSERT_TRUE(message.has_value()) << "no message shown";
    x.request_close(message->id);
    EXPECT_EQ(harness.wait(30s), 1);
  }
}

}  // namespace
}  // namespace kestrel::test
