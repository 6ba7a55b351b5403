// The installer's window module (src/shell/window_module.h) as a user meets it: a copy of the real
// `kestrel` in a folder of its own, with a broken, foreign or missing module beside it, or none
// where outside input points; the modes that must not need the module; and the folder
// `cmake --install` lays out, opening its window on a private X server. Runs inside private
// namespaces (../isolate.sh) like the other tests of the real binary.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kestrel/product_config.h"
#include "silent/e2e_support.h"
#include "support/test_servers.h"
#include "system/process.h"
#include "window/output_log.h"
#include "window/window_session.h"
#include "window/x11_probe.h"

namespace kestrel::e2e {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// The installer and its archive tool copied into `folder`; what else lies there is the test's.
fs::path copy_installer(const fs::path& folder) {
  const fs::path built = fs::path(KESTREL_BINARY).parent_path();
  fs::create_directories(folder);
  for (const char* name : {"kestrel", "7z", "7z.so"}) {
    fs::copy_file(built / name, folder / name);
  }
  return folder / "kestrel";
}

std::string module_failure(const fs::path& module) {
  return "the installer's window module " + module.string() + " is missing or damaged (";
}

constexpr std::string_view kRemedy = "); reinstall, or use --silent to install without a window";

struct BrokenModule {
  std::string name;
  std::function<void(const fs::path& module)> plant;
  std::string cause;
};

TEST(WindowModule, MissingOrDamagedModuleEndsWithOneAndSaysWhatToDo) {
  SKIP_UNLESS_ISOLATED();
  auto copy_of = [](const char* fixture) {
    return [fixture](const fs::path& module) { fs::copy_file(fixture, module); };
  };
  const std::vector<BrokenModule> cases = {
      {"absent", [](const fs::path&) {}, "no such file"},
      {"empty", [](const fs::path& m) { test::write_file(m, ""); }, "file too short"},
      {"not a library",
       [](const fs::path& m) { test::write_file(m, "#!/bin/sh\n" + std::string(200, '#')); },
       "invalid ELF header"},
      {"a folder", [](const fs::path& m) { fs::create_directory(m); }, "not a regular file"},
      {"no entry point", copy_of(KESTREL_FIXTURE_NO_ENTRY), "it has no kestrel_window_make_shell"},
      {"a name the executable lacks", copy_of(KESTREL_FIXTURE_UNRESOLVED),
       "undefined symbol: kestrel_fixture_missing"},
      {"another build's", copy_of(KESTREL_FIXTURE_REFUSING),
       "it belongs to another build than " + std::string(product::kBundleIdentifier) + " " +
           std::string(product::kVersion)},
  };
  for (const auto& broken : cases) {
    SCOPED_TRACE(broken.name);
    TempDir dir("kestrel-module");
    const fs::path binary = copy_installer(dir / "installer");
    const fs::path module = dir / "installer/kestrel-window.so";
    broken.plant(module);
    TempDir home("kestrel-module-home");
    // No window system is reached: the module is refused first, so any display name will do.
    const RunResult run = run_kestrel(home.path(), {}, {.env = {"DISPLAY=:99"}, .binary = binary});
    EXPECT_EQ(run.code, 1) << run.err << run.out;
    const std::string expected = module_failure(module) + broken.cause;
    EXPECT_TRUE(contains(run.err, expected)) << run.err;
    EXPECT_TRUE(contains(run.err, std::string(kRemedy))) << run.err;
    const std::string log = test::read_file(log_file(home.path()));
    EXPECT_TRUE(contains(log, "[ERROR][kestrel] " + expected)) << log;
  }
}

// A module in the working folder or on the library path is never the installer's: only the file
// beside the executable is.
TEST(WindowModule, ModuleWhereOutsideInputPointsIsNeverLoaded) {
  SKIP_UNLESS_ISOLATED();
  TempDir dir("kestrel-module");
  const fs::path binary = copy_installer(dir / "installer");
  const fs::path planted = dir / "planted";
  fs::create_directories(planted);
  fs::copy_file(KESTREL_FIXTURE_REFUSING, planted / "kestrel-window.so");
  const fs::path mark = dir / "loaded";
  TempDir home("kestrel-module-home");
  const RunResult run = run_kestrel(home.path(), {"-C", planted.string(), binary.string()},
                                    {.env = {"DISPLAY=:99", "LD_LIBRARY_PATH=" + planted.string(),
                                             "KESTREL_FIXTURE_MARK=" + mark.string()},
                                     .binary = "/usr/bin/env"});
  EXPECT_EQ(run.code, 1) << run.err << run.out;
  EXPECT_TRUE(
      contains(run.err, module_failure(dir / "installer/kestrel-window.so") + "no such file"))
      << run.err;
  EXPECT_FALSE(fs::exists(mark)) << "the planted module was loaded";
}

class WithoutModule : public IsolatedRun {};

TEST_F(WithoutModule, HelpAndSilentInstallNeverNeedIt) {
  TempDir dir("kestrel-module");
  const fs::path binary = copy_installer(dir / "installer");
  TempDir home("kestrel-module-home");
  for (const char* flag : {"--help", "--version"}) {
    const RunResult run = run_kestrel(home.path(), {flag}, {.binary = binary});
    EXPECT_EQ(run.code, 0) << flag << run.err;
    EXPECT_FALSE(contains(run.err, "window module")) << run.err;
  }

  TempDir feed("kestrel-module-feed");
  {
    TempDir work("kestrel-module-src");
    make_app_bundle(work / "app");
    make_7z(work / "app", feed / "Tamrisk Clipway-1.2.0.app.7z");
    test::write_file(work / "ff/ffmpeg/bin/ffmpeg", "#!/bin/sh\necho ffmpeg\n");
    make_7z(work / "ff", feed / "ffmpeg-6.1.7z");
  }
  test::NginxServer nginx({.root = feed.path()});
  ASSERT_TRUE(nginx.ok());
  write_feed(feed.path(), "1.2.0", "Tamrisk Clipway-1.2.0.app.7z",
             {{"ffmpeg", "6.1", "ffmpeg-6.1.7z"}}, nginx.https_url("/"));
  // A display is there, and still silent mode has no use for a window.
  const RunResult run =
      run_kestrel(home.path(), {"--silent", "--feed-url", nginx.https_url("/latest-mac.yml")},
                  {.env = {"DISPLAY=:99"}, .binary = binary});
  ASSERT_EQ(run.code, 0) << run.err << run.out;
  EXPECT_TRUE(fs::exists(home / "Applications/Tamrisk Clipway.app/Contents/Info.plist"));
}

// The folder a maker ships holds the module, and its installer opens the window with it; the
// module's own log lines land in the installer's log file at the installer's threshold, so the
// two share one logger.
TEST(InstalledWindow, InstalledFolderOpensTheWindowWithOneLog) {
  SKIP_UNLESS_ISOLATED();
  TempDir out("kestrel-installed");
  const fs::path folder = out / "Installer";
  auto installed = run_process(std::vector<std::string>{
      KESTREL_CMAKE, "--install", KESTREL_BUILD_DIR, "--prefix", folder.string()});
  ASSERT_TRUE(installed && installed->exit_code == 0)
      << (installed ? installed->out + installed->err : installed.error().text());
  ASSERT_TRUE(fs::is_regular_file(folder / "kestrel-window.so"));

  test::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
  // A feed that is not there: the page's run fails at once and the window stays on its error.
  TempDir empty("kestrel-installed-feed");
  test::NginxServer nginx({.root = empty.path()});
  ASSERT_TRUE(nginx.ok());
  TempDir home("kestrel-installed-home");
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  test::Process kestrel;
  ASSERT_TRUE(kestrel.start({"timeout", "150", (folder / "kestrel").string(), "--debug",
                             "--feed-url", nginx.https_url("/latest-mac.yml")},
                            {{"DISPLAY", xvfb.display()},
                             {"HOME", home.path().string()},
                             {"XDG_RUNTIME_DIR", (home / "run").string()},
                             {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
                             {"GSETTINGS_BACKEND", "memory"},
                             {"NO_AT_BRIDGE", "1"},
                             {"WAYLAND_DISPLAY", ""},
                             {"FEED_URL", ""},
                             {"TRACE_URL", ""},
                             {"HTTP_PROXY", ""},
                             {"http_proxy", ""},
                             {"HTTPS_PROXY", ""},
                             {"https_proxy", ""}}));
  test::XProbe x(xvfb.display());
  ASSERT_TRUE(x.ok());
  test::OutputLog output(kestrel);
  const std::string created = "[DEBUG][kestrel] created window main on kestrel://app/";
  bool mapped = false;
  auto logged = [&] {
    std::error_code ec;
    return fs::exists(log_file(home.path()), ec) &&
           contains(test::read_file(log_file(home.path())), created);
  };
  const auto stop = output.watch(100s, {.done = [&] { return mapped && logged(); },
                                        .on_pause =
                                            [&] {
                                              auto main =
                                                  x.find_one(std::string(product::kProductName));
                                              mapped = mapped || (main && main->mapped);
                                            },
                                        .poll = 50ms});
  SCOPED_TRACE(test::read_file(log_file(home.path())));
  EXPECT_EQ(stop, test::OutputLog::Stop::done) << "window mapped: " << mapped;
}

}  // namespace
}  // namespace kestrel::e2e
