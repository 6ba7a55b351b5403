#include "app/silent.h"
#include "app/waiting.h"

#include <cstdio>
#include <functional>
#include <latch>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "app/commands.h"
#include "fake_services.h"
#include "install/events.h"
#include "support/test_servers.h"

namespace kestrel {
namespace {

std::string read_stream(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
    text.append(buffer, n);
  }
  return text;
}

TEST(SilentProgress, SpeedReadsLikeThePage) {
  EXPECT_EQ(format_speed(512 * 1024, 1), "512.00 KB/s");
  EXPECT_EQ(format_speed(1000 * 1024, 1), "1000.00 KB/s");
  EXPECT_EQ(format_speed(1.25 * 1024 * 1024 * 2, 2), "1.25 MB/s");
  EXPECT_EQ(format_speed(100, 0), "0.00 KB/s");
}

TEST(SilentProgress, BarShowsPercentSpeedAndStep) {
  EXPECT_EQ(render_progress(50.0, "1.25 MB/s", "Downloading...", 10),
            "[#####-----]  50.0%  1.25 MB/s  Downloading...");
  EXPECT_EQ(render_progress(std::nullopt, "", "Reading the feed...", 4),
            "[----]    --%  Reading the feed...");
  EXPECT_EQ(render_progress(250.0, "", "x", 4), "[####] 100.0%  x");
}

struct SilentRun : ::testing::Test {
  std::shared_ptr<test::FakeWorld> world = std::make_shared<test::FakeWorld>();
  SilentHandle handle;
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  PageConfig page{"Tamrisk Clipway",
                  "com.tamrisk.clipway",
                  "Tamrisk",
                  "video",
                  "halcyra",
                  "tamrisk",
                  "https://dl.tamrisk.example/clipway-for-mac/latest-mac.yml"};
  ~SilentRun() override {
    std::fclose(out);
    std::fclose(err);
  }
  int drive(StartUp start = test::start_up()) {
    test::FakeServices fakes(world);
    Commands commands(handle, fakes.services(), std::move(start));
    return drive_installation(commands, handle, page, SilentOutput{out, err, false});
  }
};

TEST_F(SilentRun, SuccessFollowsThePageFlow) {
  test::ScopedEnv trace("TRACE_URL", std::nullopt);
  world->run = [](const AppInfo&, RunEvents& events, std::stop_token) -> Result<void> {
    AppHandle& app = events.engine_handle();
    emit_state(app, InstallState::Parsing);
    emit_state(app, InstallState::Downloading, std::nullopt, 0.0, 0);
    for (int i = 1; i <= 4; ++i) {
      emit_state(app, InstallState::Downloading, std::nullopt, i * 25.0, 4000);
    }
    emit_state(app, InstallState::Installing, "node_modules", 0.0, 4000);
    emit_state(app, InstallState::Installing, "installer");
    return {};
  };
  EXPECT_EQ(drive(test::start_up({"kestrel", "--silent"})), 0);
  ASSERT_EQ(world->runs.size(), 1u);
  EXPECT_EQ(world->runs[0].feed_url, page.feed_url);
  EXPECT_EQ(world->runs[0].business, "video");
  EXPECT_FALSE(world->runs[0].install_dir);
  const std::string dev = "0a1b2c3d-0000-4000-8000-000000000000";
  const std::vector<std::string> expected = {"startup|com.tamrisk.clipway|" + dev + "|video|",
                                             "parse|com.tamrisk.clipway|" + dev + "|video|",
                                             "download|com.tamrisk.clipway|" + dev + "|video|",
                                             "install|com.tamrisk.clipway|" + dev + "|video|",
                                             "success|com.tamrisk.clipway|" + dev + "|video|"};
  EXPECT_EQ(world->statistics, expected);
  EXPECT_TRUE(world->extra_info.empty()) << "no --source, no extra info";
  const std::string text = read_stream(out);
  // Off a terminal: one line for the download step, not one per report.
  EXPECT_NE(text.find("  0.0%"), std::string::npos) << text;
  EXPECT_EQ(text.find(" 50.0%"), std::string::npos) << text;
  EXPECT_NE(text.find("Installing node_modules, please be patient..."), std::string::npos);
  EXPECT_NE(text.find("Completing final setup"), std::string::npos);
  EXPECT_NE(text.find("installed in /home/tester/Applications/Tamrisk Clipway.app\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(read_stream(err), "");
}

// Each stall is announced once, by the host's name, and what a server named itself cannot move
// the cursor.
TEST_F(SilentRun, EachStallPrintsOneWaitingLine) {
  test::ScopedEnv trace("TRACE_URL", std::nullopt);
  world->run = [](const AppInfo&, RunEvents& events, std::stop_token) -> Result<void> {
    AppHandle& app = events.engine_handle();
    emit_state(app, InstallState::Downloading, std::nullopt, 10.0, 4000);
    events.waiting("dl.tamrisk.example");
    events.waiting(std::nullopt);
    emit_state(app, InstallState::Downloading, std::nullopt, 50.0, 4000);
    events.waiting("evil\x1b[2J.example");
    events.waiting(std::nullopt);
    return {};
  };
  EXPECT_EQ(drive(test::start_up({"kestrel", "--silent"})), 0);
  const std::string text = read_stream(out);
  const auto count = [&](const std::string& line) {
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count("Waiting for dl.tamrisk.example\u2026\n"), 1u) << text;
  EXPECT_EQ(count("Waiting for "), 2u) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
}

// A step that failed leaves the bar where it was: never 100 %, whichever step it was (a download
// that completed before a later step failed did reach 100 %).
TEST_F(SilentRun, AFailedStepNeverShowsAFullBar) {
  struct Case {
    const char* name;
    std::function<void(AppHandle&)> steps;
    const char* last;  // the last line's percentage
  };
  const Case cases[] = {
      {"feed", [](AppHandle& app) { emit_state(app, InstallState::Parsing); }, "   --%"},
      {"download",
       [](AppHandle& app) {
         emit_state(app, InstallState::Downloading, std::nullopt, 0.0, 4000);
         emit_state(app, InstallState::Downloading, std::nullopt, 40.0, 4000);
       },
       " 40.0%"},
      {"unpacking",
       [](AppHandle& app) {
         emit_state(app, InstallState::Downloading, std::nullopt, 100.0, 4000);
         emit_state(app, InstallState::Installing, "ffmpeg", 45.0, 4000);
       },
       " 45.0%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* case_out = std::tmpfile();
    std::FILE* case_err = std::tmpfile();
    world->run = [&](const AppInfo&, RunEvents& events, std::stop_token) -> Result<void> {
      c.steps(events.engine_handle());
      return fail("Download failed", ErrorKind::network);
    };
    test::FakeServices fakes(world);
    SilentHandle own;
    Commands commands(own, fakes.services(), test::start_up());
    EXPECT_EQ(drive_installation(commands, own, page, SilentOutput{case_out, case_err, false}), 3);
    const std::string text = read_stream(case_out);
    std::fclose(case_out);
    std::fclose(case_err);
    // The last line is the failed step's, as it stood.
    const std::size_t last = text.rfind("\n[");
    const std::string line = last == std::string::npos ? text : text.substr(last + 1);
    EXPECT_EQ(line.find("100.0%"), std::string::npos) << text;
    EXPECT_NE(line.find(c.last), std::string::npos) << text;
  }
}

TEST_F(SilentRun, FailureReportsErrorWithItsTextAndKindAndExitsOne) {
  world->run = [](const AppInfo&, RunEvents& events, std::stop_token) -> Result<void> {
    AppHandle& app = events.engine_handle();
    emit_state(app, InstallState::Parsing);
    return fail("Failed to parse yml");
  };
  EXPECT_EQ(drive(), 1);
  ASSERT_FALSE(world->statistics.empty());
  EXPECT_EQ(world->statistics.back().substr(0, 6), "error|");
  EXPECT_EQ(world->statistics.back().substr(world->statistics.back().rfind('|') + 1),
            "Failed to parse yml [internal]");
  EXPECT_EQ(read_stream(err),
            "installation failed: Failed to parse yml\n"
            "The installation failed. Please run the installer again. If it happens again, send "
            "the log file to support.\n"
            "log: /home/tester/Library/Logs/com.tamrisk.clipway.installer/"
            "Tamrisk Clipway Installer.log\n");
  EXPECT_TRUE(world->opened.empty());
}

TEST_F(SilentRun, EachKindHasItsSentenceAndExitCode) {
  struct Case {
    Error error;
    std::string sentence;  // the second line
    int code;
  };
  const auto with = [](Error e, auto&& set) {
    set(e);
    return e;
  };
  const Case cases[] = {
      {Error("Failed to parse yml", ErrorKind::network, "Could not resolve host"),
       "Could not connect to the download server. Check the internet connection and run the "
       "installer again.",
       3},
      {with(Error("Download failed", ErrorKind::network), [](Error& e) { e.host = "dl.example"; }),
       "Could not connect to dl.example. Check the internet connection and run the installer "
       "again.",
       3},
      {Error("Download failed", ErrorKind::timeout),
       "The download server stopped answering. Check the internet connection and run the "
       "installer again.",
       3},
      {with(Error("Download failed", ErrorKind::tls),
            [](Error& e) {
              e.issuer = "Corp\x1b[31m CA";
              e.host = "dl.example";
            }),
       "The connection was intercepted by \"Corp\\x1b[31m CA\". Allow dl.example in that "
       "security software or network filter, or turn it off, and run the installer again.",
       3},
      // Only an unknown authority is interception; other refusals name their cause.
      {with(Error("Download failed", ErrorKind::tls),
            [](Error& e) {
              e.tls_problem = TlsProblem::expired;
              e.host = "dl.example";
            }),
       "The security certificate of dl.example has expired. Check this Mac's date and time; if "
       "they are right, the server has to renew its certificate. Try again later, and tell "
       "support if it lasts.",
       3},
      {with(Error("Download failed", ErrorKind::tls),
            [](Error& e) {
              e.tls_problem = TlsProblem::weak_hash;
              e.host = "dl.example";
            }),
       "The security certificate of dl.example is signed with an outdated hash (such as SHA-1); "
       "the server has to replace it. Try again later, and tell support if it lasts.",
       3},
      {with(Error("Download failed", ErrorKind::tls),
            [](Error& e) {
              e.tls_problem = TlsProblem::wrong_host;
              e.host = "dl.example";
            }),
       "The security certificate that answered for dl.example was made for another server "
       "name. A sign-in page or filter of the network may be in the way; check it and run the "
       "installer again.",
       3},
      {with(Error("Failed to parse yml", ErrorKind::tls),
            [](Error& e) { e.tls_problem = TlsProblem::old_protocol; }),
       "The download server offers only an outdated TLS version, which this installer does not "
       "accept. Try again later, and tell support if it lasts.",
       3},
      {with(Error("Download failed", ErrorKind::http), [](Error& e) { e.status = 503; }),
       "The download server answered with an error (HTTP status 503). Wait a while and run the "
       "installer again.",
       3},
      {with(Error("Download failed", ErrorKind::proxy), [](Error& e) { e.status = 407; }),
       "The proxy asks for a password. Put the user name and password in HTTPS_PROXY "
       "(http://user:password@proxy:port, with \"@\", \":\", \"/\" and \"#\" in them "
       "percent-encoded) or in the system's proxy settings, and run the installer again.",
       3},
      {with(Error("Download failed", ErrorKind::proxy),
            [](Error& e) {
              e.status = 407;
              e.host = "proxy.corp:3128";
            }),
       "The proxy asks for a password (proxy.corp:3128). Put the user name and password in "
       "HTTPS_PROXY (http://user:password@proxy:port, with \"@\", \":\", \"/\" and \"#\" in "
       "them percent-encoded) or in the system's proxy settings, and run the installer again.",
       3},
      // The variable that held the proxy is where its password goes.
      {with(Error("Download failed", ErrorKind::proxy),
            [](Error& e) {
              e.status = 407;
              e.proxy_variable = "HTTP_PROXY";
            }),
       "The proxy asks for a password. Put the user name and password in HTTP_PROXY "
       "(http://user:password@proxy:port, with \"@\", \":\", \"/\" and \"#\" in them "
       "percent-encoded) or in the system's proxy settings, and run the installer again.",
       3},
      {with(Error("Download failed", ErrorKind::proxy),
            [](Error& e) {
              e.host = "proxy.corp:3128";
              e.proxy_variable = "https_proxy";
            }),
       "The proxy proxy.corp:3128 refused the connection or could not be reached. Check "
       "https_proxy or the system's proxy settings, and run the installer again.",
       3},
      {with(Error("Download failed", ErrorKind::proxy),
            [](Error& e) { e.host = "proxy.corp:3128"; }),
       "The proxy proxy.corp:3128 refused the connection or could not be reached. Check "
       "HTTPS_PROXY and HTTP_PROXY or the system's proxy settings, and run the installer again.",
       3},
      {with(Error("No space", ErrorKind::disk_full),
            [](Error& e) { e.required_bytes = 1'500'000'000; }),
       "There is not enough free space on this Mac. Free at least 1.5 GB and run the installer "
       "again.",
       4},
      {Error("Permission denied", ErrorKind::permission, "/Applications"),
       "The installer may not write to a folder it needs. Check that folder's permissions (see "
       "the cause below) and run the installer again.",
       4},
      {Error("Download failed", ErrorKind::checksum),
       "A downloaded file was damaged on the way. Please run the installer again.", 5},
      {Error("Download failed", ErrorKind::size),
       "A download was cut short or longer than announced. Please run the installer again.", 5},
      {Error("Unknown file format.", ErrorKind::archive),
       "A downloaded archive could not be unpacked. Please run the installer again. If it "
       "happens again, send the log file to support.",
       5},
      {Error("Failed to parse yml", ErrorKind::signature),
       "The download list is not signed by the maker, so it was not used. A proxy or filter may "
       "be changing downloads; check it and run the installer again.",
       5},
      {Error("feed signature check failed", ErrorKind::signature,
             "signature expired on 2026-01-01T00:00:00Z"),
       "The download list's signature has expired, so it was not used. Check that this "
       "computer's date is right; if it is, the maker has to renew the list. Try again later, "
       "and tell support if it lasts.",
       5},
      // A feed that is not a valid list is download content, its reason the cause line.
      {Error("Failed to parse yml", ErrorKind::feed,
             "duplicate key \"size\" at line 7, column 5: https://dl.example/latest-mac.yml"),
       "The download list is not valid (see the cause below), so nothing was installed. Try "
       "again later, and tell support if it lasts.",
       5},
      {Error("Busy", ErrorKind::busy),
       "Another installation is running. Wait until it ends, then run the installer again.", 6},
      {Error("Running", ErrorKind::app_running),
       "Tamrisk Clipway is running. Quit it and run the installer again.", 6},
      {Error("Stopped", ErrorKind::cancelled),
       "The installation was stopped. To finish it, run the installer again.", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.error.kind)));
    std::FILE* e = std::tmpfile();
    world->run = [&](const AppInfo&, RunEvents&, std::stop_token) -> Result<void> {
      return fail(c.error);
    };
    test::FakeServices fakes(world);
    Commands commands(handle, fakes.services(), test::start_up());
    EXPECT_EQ(drive_installation(commands, handle, page, SilentOutput{out, e, false}), c.code);
    const std::string text = read_stream(e);
    std::fclose(e);
    const std::size_t first = text.find('\n');
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.substr(0, first), "installation failed: " + c.error.message);
    EXPECT_EQ(text.substr(first + 1, text.find('\n', first + 1) - first - 1), c.sentence);
    EXPECT_EQ(text.find("cause: ") != std::string::npos, !c.error.detail.empty()) << text;
    EXPECT_NE(text.find("\nlog: /home/tester/Library/Logs/"), std::string::npos) << text;
    EXPECT_EQ(world->statistics.back().substr(world->statistics.back().rfind('|') + 1),
              c.error.message + " [" + std::string(to_string(c.error.kind)) + "]");
    EXPECT_EQ(exit_code_for(c.error.kind), c.code);
    EXPECT_NE(exit_code_help().find("\n  " + std::to_string(c.code) + "  "), std::string::npos);
  }
}

// install_finished as the page and silent mode read it: per kind, the context a failure of that
// kind carries, and never a password from an address in the detail.
TEST(FailurePayload, EachKindCarriesItsContext) {
  struct Case {
    Error error;
    std::string json;
  };
  const auto with = [](Error e, auto&& set) {
    set(e);
    return e;
  };
  const Case cases[] = {
      {with(Error("Download failed", ErrorKind::network,
                  "Couldn't connect to server: https://u:pw@dl.example:8443/a.zip"),
            [](Error& e) { e.host = "dl.example:8443"; }),
       R"j({"error":true,"message":"Download failed","kind":"network","detail":"Couldn't connect )j"
       R"j(to server: https://dl.example:8443/a.zip","context":{"host":"dl.example:8443"}})j"},
      {with(Error("Download failed", ErrorKind::timeout, "operation timed out: https://h/x"),
            [](Error& e) { e.host = "h"; }),
       R"j({"error":true,"message":"Download failed","kind":"timeout","detail":"operation timed )j"
       R"j(out: https://h/x","context":{"host":"h"}})j"},
      {with(Error("Download failed", ErrorKind::tls,
                  "SSL certificate problem: https://h/x (issuer: /CN=Corp Inspection CA)"),
            [](Error& e) {
              e.host = "h";
              e.issuer = "/CN=Corp Inspection CA";
            }),
       R"j({"error":true,"message":"Download failed","kind":"tls","detail":"SSL certificate )j"
       R"j(problem: https://h/x (issuer: /CN=Corp Inspection CA)","context":{"host":"h",)j"
       R"j("issuer":"/CN=Corp Inspection CA"}})j"},
      {with(Error("HTTP status 404", ErrorKind::http, "HTTP status 404: https://h/x"),
            [](Error& e) {
              e.host = "h";
              e.status = 404;
            }),
       R"j({"error":true,"message":"HTTP status 404","kind":"http","detail":"HTTP status 404: )j"
       R"j(https://h/x","context":{"host":"h","status":404}})j"},
      {with(Error("Failed to parse yml", ErrorKind::proxy, "proxy answered 407: https://h/x"),
            [](Error& e) {
              e.host = "proxy.corp:3128";
              e.status = 407;
            }),
       R"j({"error":true,"message":"Failed to parse yml","kind":"proxy","detail":"proxy )j"
       R"j(answered 407: https://h/x","context":{"host":"proxy.corp:3128","status":407}})j"},
      {with(Error("Not enough disk space", ErrorKind::disk_full, "/d needs 10 bytes"),
            [](Error& e) { e.required_bytes = 1'500'000'000; }),
       R"j({"error":true,"message":"Not enough disk space","kind":"disk_full","detail":"/d needs )j"
       R"j(10 bytes","context":{"required_bytes":1500000000}})j"},
      {Error("Permission denied", ErrorKind::permission, "/home/u/Applications"),
       R"j({"error":true,"message":"Permission denied","kind":"permission","detail":)j"
       R"j("/home/u/Applications","context":null})j"},
      {Error("Download failed", ErrorKind::checksum, "md5 mismatch"),
       R"j({"error":true,"message":"Download failed","kind":"checksum","detail":"md5 mismatch",)j"
       R"j("context":null})j"},
      {Error("exec 7z error", ErrorKind::archive),
       R"j({"error":true,"message":"exec 7z error","kind":"archive","detail":null,"context":null})j"},
      {Error("Another installation is running", ErrorKind::busy, "lock held"),
       R"j({"error":true,"message":"Another installation is running","kind":"busy","detail":)j"
       R"j("lock held","context":null})j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.error.kind)));
    EXPECT_EQ(to_json_text(failure_result(c.error)), c.json);
  }
}

TEST_F(SilentRun, OutsideTextIsEscapedOnTheTerminal) {
  world->run = [](const AppInfo&, RunEvents& events, std::stop_token) -> Result<void> {
    AppHandle& app = events.engine_handle();
    emit_state(app, InstallState::Installing, "evil\x1b]0;title\x07\nrole", 0.0, 1);
    return fail(Error("Download failed\r", ErrorKind::network,
                      "refused: https://u:secret@h/x\n\x1b[2Jgone"));
  };
  EXPECT_EQ(drive(), 3);
  const std::string text = read_stream(out) + read_stream(err);
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_NE(text.find("Installing evil\\x1b]0;title\\x07\\nrole, please"), std::string::npos)
      << text;
  EXPECT_NE(text.find("cause: refused: https://h/x\\n\\x1b[2Jgone\n"), std::string::npos) << text;
  EXPECT_NE(text.find("installation failed: Download failed\\r\n"), std::string::npos) << text;
}

TEST(SilentDisplay, TerminalSafeEscapesWhatATerminalActsOn) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text, ünïcode", "plain text, ünïcode"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"\x1b[31mred\x07\x7f", "\\x1b[31mred\\x07\\x7f"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"c1\xc2\x9b"
       "2J",
       "c1\\u009b2J"},
      {"rtl\u202egnp.exe \u2066x\u2069 \u2028", "rtl\\u202egnp.exe \\u2066x\\u2069 \\u2028"},
      {"bad\xff\xfe", "bad\uFFFD\uFFFD"},
  };
  for (const auto& [in, expected] : cases) {
    EXPECT_EQ(terminal_safe(in), expected);
  }
  EXPECT_EQ(format_size(1'500'000'000), "1.5 GB");
  EXPECT_EQ(format_size(349'200'000), "350 MB");
  EXPECT_EQ(format_size(12'000), "12 KB");
  EXPECT_EQ(error_kind_from_name("disk_full"), ErrorKind::disk_full);
  EXPECT_EQ(error_kind_from_name("nonsense"), ErrorKind::internal);
}

TEST_F(SilentRun, SourceIsRecordedAsExtraInfoAfterSuccess) {
  EXPECT_EQ(drive(test::start_up({"kestrel", "--source", "mail \"x\""})), 0);
  EXPECT_EQ(world->extra_info,
            std::vector<std::string>{R"(Tamrisk Clipway|{"source":"mail \"x\""})"});
}

TEST_F(SilentRun, TraceUrlGetsStateAndNocache) {
  test::ScopedEnv trace("TRACE_URL", "https://t.example/p");
  // SilentHandle has no windows; the url still reaches the command, which logs it.
  test::LogCapture log(log::Level::Info);
  EXPECT_EQ(drive(), 0);
  EXPECT_TRUE(
      log.contains("postStateToTracker Startup,  https://t.example/p?state=Startup&nocache="))
      << log.text();
  EXPECT_TRUE(
      log.contains("postStateToTracker Success,  https://t.example/p?state=Success&nocache="));
}

// An engine that throws leaves no install_finished behind: silent mode still ends, with a
// failure, rather than waiting for an end that never comes.
TEST_F(SilentRun, AnEngineThatThrowsEndsTheRunAsAFailure) {
  world->run = [](const AppInfo&, RunEvents& events, std::stop_token) -> Result<void> {
    emit_state(events.engine_handle(), InstallState::Parsing);
    throw std::runtime_error("engine fault");
  };
  EXPECT_EQ(drive(), 1);
  const std::string text = read_stream(err);
  EXPECT_TRUE(text.starts_with("installation failed: ")) << text;
  EXPECT_NE(text.find("engine fault"), std::string::npos) << text;
}

// While another caller of the same commands runs an installation, silent mode's install is
// refused and says so (exit 6), without starting a second run.
TEST_F(SilentRun, ARunAlreadyInProgressIsReportedAsBusy) {
  std::latch started(1);
  std::latch release(1);
  world->run = [&](const AppInfo&, RunEvents&, std::stop_token) -> Result<void> {
    started.count_down();
    release.wait();
    return {};
  };
  test::FakeServices fakes(world);
  Commands commands(handle, fakes.services(), test::start_up());
  std::thread other([&] { commands.install(InstallRequest{.name = "Tamrisk Clipway"}); });
  started.wait();
  EXPECT_EQ(drive_installation(commands, handle, page, SilentOutput{out, err, false}), 6);
  release.count_down();
  other.join();
  EXPECT_EQ(world->runs.size(), 1u);
  EXPECT_TRUE(
      read_stream(err).starts_with("installation failed: the installation did not start\n"));
}

// Each drive hears of its own install call's end only: runs one after another on the same handle,
// a failed one and then a successful one, each end as their runs did.
TEST_F(SilentRun, RunsOneAfterAnotherOnOneHandleEachEndAsTheirRunDid) {
  int calls = 0;
  world->run = [&](const AppInfo&, RunEvents& events, std::stop_token) -> Result<void> {
    emit_state(events.engine_handle(), InstallState::Parsing);
    if (++calls == 1) {
      return fail("Download failed", ErrorKind::network);
    }
    return {};
  };
  EXPECT_EQ(drive(), 3);
  EXPECT_EQ(drive(), 0) << read_stream(err);
  EXPECT_EQ(drive(), 0) << read_stream(err);
  EXPECT_EQ(world->runs.size(), 3u);
}

// The engine's install_state_changed payloads as silent mode reads them back: what to_json writes
// comes back whole, and a payload it could not have written is dropped.
TEST(SilentEvents, StatePayloadsReadBackOrAreDropped) {
  const InstallStatePayload written[] = {
      {InstallState::Parsing, std::nullopt, std::nullopt, std::nullopt},
      {InstallState::Downloading, std::nullopt, 0.0, 0},
      {InstallState::Downloading, std::nullopt, 33.333333333333336, 4000},
      {InstallState::Installing, "node_modules", 45.0, 18446744073709551615ull},
      {InstallState::Installing, "installer", std::nullopt, std::nullopt},
      {InstallState::Quit, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& payload : written) {
    SCOPED_TRACE(to_json_text(payload));
    const auto read = read_state_payload(to_json(payload));
    ASSERT_TRUE(read);
    EXPECT_EQ(to_json_text(*read), to_json_text(payload));
  }
  // 0 of 0 bytes: the percentage is not finite, written as null, read as none.
  const auto empty = read_state_payload(
      to_json(InstallStatePayload{InstallState::Installing, "x", percentage(0, 0), 0}));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->progress);
  for (const char* bad :
       {R"({"state":"parsing"})", R"({"state":3})", R"({"role":"x"})", "[]", R"("Parsing")"}) {
    EXPECT_FALSE(read_state_payload(nlohmann::ordered_json::parse(bad))) << bad;
  }
  const auto odd = read_state_payload(nlohmann::ordered_json::parse(
      R"({"state":"Downloading","role":7,"progress":"50","total_bytes":-1})"));
  ASSERT_TRUE(odd);
  EXPECT_FALSE(odd->role);
  EXPECT_FALSE(odd->progress);
  EXPECT_FALSE(odd->total_bytes);
}

}  // namespace
}  // namespace kestrel
