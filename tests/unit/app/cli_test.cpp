#include "app/cli.h"
#include "app/run_app.h"
#include "app/silent_display.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/test_servers.h"

namespace kestrel {
namespace {

TEST(Cli, ParsesTheInstallerArguments) {
  struct Case {
    std::vector<std::string> args;
    bool debug, silent, help;
    std::optional<std::string> source, feed;
    std::size_t warnings;
  };
  const Case cases[] = {
      {{"kestrel"}, false, false, false, {}, {}, 0},
      {{"kestrel", "--debug"}, true, false, false, {}, {}, 0},
      {{"kestrel", "--silent", "--feed-url", "/srv/feed/", "--debug"},
       true,
       true,
       false,
       {},
       "/srv/feed/",
       0},
      {{"kestrel", "--source", "a", "--source", "b"}, false, false, false, "a", {}, 0},
      // A value is taken as it stands, even one that looks like a switch.
      {{"kestrel", "--source", "--debug"}, false, false, false, "--debug", {}, 0},
      {{"kestrel", "-h"}, false, false, true, {}, {}, 0},
      {{"kestrel", "--help", "--silent"}, false, true, true, {}, {}, 0},
  };
  for (const Case& c : cases) {
    auto options = parse_cli(c.args);
    ASSERT_TRUE(options) << c.args.size();
    EXPECT_EQ(options->debug, c.debug);
    EXPECT_EQ(options->silent, c.silent);
    EXPECT_EQ(options->help, c.help);
    EXPECT_EQ(options->source, c.source);
    EXPECT_EQ(options->feed_url, c.feed);
    EXPECT_EQ(options->warnings.size(), c.warnings);
  }
}

// A script that lost an option's value must stop, not install from somewhere it did not mean; so
// must a window started that way.
TEST(Cli, AnOptionWithoutItsValueIsAnErrorInEveryMode) {
  for (const char* option : {"--feed-url", "--source", "--install-dir", "--log", "--result-json",
                             "--policy", "--channel"}) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"kestrel", option},
          std::vector<std::string>{"kestrel", "--silent", option}}) {
      auto options = parse_cli(args);
      ASSERT_FALSE(options) << option;
      EXPECT_NE(options.error().text().find(std::string(option) + " needs a value"),
                std::string::npos)
          << options.error().text();
    }
  }
  auto quiet = parse_cli(std::vector<std::string>{"kestrel", "--quiet", "--log", "/tmp/x.log"});
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->silent) << "--quiet implies --silent";
  EXPECT_EQ(quiet->log_path, "/tmp/x.log");
}

TEST(Cli, RejectsWhatOnlyResemblesAnArgument) {
  for (const char* bad : {"--Debug", "-debug", "--debug=1", "--silent=yes", "--feed-url=x", "x"}) {
    const std::vector<std::string> args = {"kestrel", "--silent", bad};
    auto options = parse_cli(args);
    ASSERT_FALSE(options) << bad;
    EXPECT_NE(options.error().text().find(std::string("\"") + bad + "\""), std::string::npos);
    // Without --silent or --help the same argument is only set aside.
    auto window = parse_cli(std::vector<std::string>{"kestrel", bad});
    ASSERT_TRUE(window) << bad;
    EXPECT_EQ(window->unknown, std::vector<std::string>{bad});
  }
}

TEST(Cli, HelpDocumentsEveryArgumentAndVariable) {
  const std::string text = usage_text("kestrel");
  for (const char* word : {"--debug",
                           "--source",
                           "--feed-url",
                           "--silent",
                           "--help",
                           "FEED_URL",
                           "TRACE_URL",
                           "HTTPS_PROXY",
                           "HOME",
                           "Library/Logs/com.tamrisk.clipway.installer",
                           "Tamrisk Clipway Installer.log",
                           "Exit status",
                           "--version",
                           "--install-dir",
                           "--no-launch",
                           "--log",
                           "--result-json",
                           "--policy",
                           "--print-policy",
                           "--reinstall",
                           "--channel",
                           "--quiet",
                           "--verbose",
                           "/etc/kestrel/com.tamrisk.clipway.installer.json"}) {
    EXPECT_NE(text.find(word), std::string::npos) << word;
  }
}

// --help and the README give the same exit codes with the same meanings.
TEST(Cli, HelpListsTheExitCodesOfTheReadme) {
  const std::string help = usage_text("kestrel");
  const std::string codes = exit_code_help();
  EXPECT_NE(help.find(codes), std::string::npos) << help;
  const std::string readme = test::read_file(
      std::filesystem::path(KESTREL_TEST_SUPPORT_DIR).parent_path().parent_path() / "README.md");
  ASSERT_FALSE(readme.empty());
  int listed = 0;
  std::size_t pos = codes.find('\n');
  while (pos != std::string::npos && pos + 1 < codes.size()) {
    const std::size_t end = codes.find('\n', pos + 1);
    const std::string line = codes.substr(pos + 1, end - pos - 1);
    pos = end;
    // "  3  network: ..." -> "| 3 | network: ..."
    ASSERT_GE(line.size(), 6u) << line;
    const std::string row = "| " + line.substr(2, 1) + " | " + line.substr(5);
    EXPECT_NE(readme.find(row), std::string::npos) << row;
    ++listed;
  }
  EXPECT_EQ(listed, 8);
}

TEST(Cli, HelpAndArgumentErrorsTouchNothing) {
  test::TempDir home("kestrel-cli");
  test::ScopedEnv env("HOME", home.path().string());
  EXPECT_EQ(run_app({"kestrel", "--help"}, product_settings(), nullptr), 0);
  EXPECT_EQ(run_app({"kestrel", "--silent", "--bogus"}, product_settings(), nullptr), 2);
  EXPECT_EQ(run_app({"kestrel", "--help", "--bogus"}, product_settings(), nullptr), 2);
  EXPECT_FALSE(std::filesystem::exists(home / "Library"));
}

// The launcher's process serial number is always ignored; any other unknown argument stops a
// script (--silent, --help) but only draws a warning when the window is opened by the desktop.
TEST(Cli, UnknownArgumentsByMode) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::vector<std::string> unknown;
  };
  const std::vector<Case> cases = {
      {{"kestrel", "-psn_0_42"}, true, {}},
      {{"kestrel", "--silent", "-psn_0_42"}, true, {}},
      {{"kestrel", "--help", "-psn_0_42"}, true, {}},
      {{"kestrel", "--bogus", "-psn_0_1"}, true, {"--bogus"}},
      {{"kestrel", "--silent", "--bogus"}, false, {}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_cli(c.args);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.args.back();
    if (parsed) {
      EXPECT_EQ(parsed->unknown, c.unknown) << c.args.back();
    }
  }

  test::TempDir home("kestrel-cli");
  test::ScopedEnv env("HOME", home.path().string());
  bool window_started = false;
  const int code = run_app({"kestrel", "--bogus", "-psn_0_42"}, product_settings(),
                           [&](const CliOptions&, const Settings&) {
                             window_started = true;
                             return 0;
                           });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(window_started);
  const std::string log = test::read_file(
      home / "Library/Logs/com.tamrisk.clipway.installer/Tamrisk Clipway Installer.log");
  EXPECT_NE(log.find("ignoring unknown argument \"--bogus\""), std::string::npos) << log;
  EXPECT_EQ(log.find("psn"), std::string::npos) << log;
}

TEST(Cli, LogFolderThatCannotBeCreatedStopsStartUp) {
  test::TempDir dir("kestrel-cli");
  // HOME/Library is a file, so the log folder beneath it cannot be made.
  dir.write("Library", "not a folder");
  test::ScopedEnv env("HOME", dir.path().string());
  bool window_started = false;
  testing::internal::CaptureStderr();
  const int code =
      run_app({"kestrel"}, product_settings(), [&](const CliOptions&, const Settings&) {
        window_started = true;
        return 0;
      });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  EXPECT_FALSE(window_started);
  EXPECT_NE(err.find("cannot set up the log"), std::string::npos) << err;
}

TEST(Cli, WindowPathStartsAfterLoggingIsSetUp) {
  test::TempDir home("kestrel-cli");
  test::ScopedEnv env("HOME", home.path().string());
  const int code =
      run_app({"kestrel", "--debug"}, product_settings(), [&](const CliOptions&, const Settings&) {
        KLOG_DEBUG("kestrel", "window would start");
        return 7;
      });
  EXPECT_EQ(code, 7);
  const auto log_file =
      home / "Library/Logs/com.tamrisk.clipway.installer/Tamrisk Clipway Installer.log";
  EXPECT_NE(test::read_file(log_file).find("[DEBUG][kestrel] window would start"),
            std::string::npos);
}

}  // namespace
}  // namespace kestrel
