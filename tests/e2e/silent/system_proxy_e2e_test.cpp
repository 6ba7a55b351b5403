// A whole silent run on a GNOME desktop whose proxy settings name a PAC script that never
// returns: a private session bus (the test runs under dbus-run-session), the settings in a keyfile
// under a temporary XDG_CONFIG_HOME, glib-pacrunner running the script. The run tells the terminal
// it waits for the proxy settings, gives the script its budget once, and then installs directly
// from every host. Its own process: GIO reads the desktop and the settings once per process.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/services.h"
#include "app/silent.h"
#include "core/log.h"
#include "core/settings.h"
#include "e2e_support.h"
#include "in_process_run.h"
#include "support/desktop_proxy.h"

namespace kestrel::e2e {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// Bounded only so that a runner nobody stops cannot spin for ever; main() ends it.
constexpr const char* kScript =
    "function FindProxyForURL(url, host) {\n"
    "  var end = Date.now() + 120000;\n"
    "  while (Date.now() < end) {}\n"
    "  return 'DIRECT';\n"
    "}\n";

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

TempDir* config = nullptr;  // XDG_CONFIG_HOME of the process, set before GIO is asked

TEST(SilentSystemProxy, AScriptThatNeverReturnsCostsTheRunOneWaitThenEveryHostGoesDirect) {
  TempDir feed("kestrel-pac-feed");
  make_app_archive(feed / "Tamrisk-Clipway-1.2.0.app.7z");
  test::write_file(feed / "proxy.pac", kScript);
  test::FaultServer server({.root = feed.path()});
  ASSERT_TRUE(server.ok());
  // Two named hosts: the feed on one, the archive on the other.
  write_app_feed(feed.path(), "1.2.0", "Tamrisk-Clipway-1.2.0.app.7z",
                 "http://localhost:" + std::to_string(server.port()) + "/");
  // No host is exempt, so both ask the script.
  config->write("glib-2.0/settings/keyfile", "[system/proxy]\nmode='auto'\nautoconfig-url='" +
                                                 server.url("/proxy.pac") +
                                                 "'\nignore-hosts=@as []\n");

  test::LogCapture log(log::Level::Info);
  TempDir home("kestrel-pac-home");
  test::ScopedEnv env_home("HOME", home.path().string());
  test::ScopedEnv env_xdg("XDG_DATA_HOME", std::nullopt);
  test::ScopedEnv env_feed("FEED_URL", std::nullopt);
  const InProcessRun run =
      run_silent_in_process(in_process_settings(), server.url("/latest-mac.yml"));
  const int code = run.code;
  const std::string& out = run.out;
  const std::string& err = run.err;

  EXPECT_EQ(code, 0) << err;
  EXPECT_TRUE(fs::exists(home / "Applications" / "Tamrisk Clipway.app")) << out << err;
  EXPECT_EQ(count_of(out, "Waiting for the proxy settings\u2026\n"), 1u) << out;
  // The runner fetched the script: it was asked, and what it did not answer cost one wait.
  std::size_t fetched = 0;
  for (const auto& r : server.requests())
    fetched += r.path == "/proxy.pac" ? 1 : 0;
  EXPECT_GE(fetched, 1u);
  EXPECT_EQ(count_of(log.text(),
                     "the system's proxy settings could not be used (no answer within 5 s); "
                     "going direct"),
            1u)
      << log.text();
  EXPECT_TRUE(log.contains("requests to localhost:" + std::to_string(server.port()) +
                           " go direct (PAC " + server.url("/proxy.pac") + " failed)"))
      << log.text();
}

}  // namespace
}  // namespace kestrel::e2e

int main(int argc, char** argv) {
  using namespace kestrel;
  ::testing::InitGoogleTest(&argc, argv);
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    std::fprintf(stderr, "run this test under dbus-run-session\n");
    return 1;
  }
  test::TempDir desktop("kestrel-desktop");
  e2e::config = &desktop;
  test::use_keyfile_desktop(desktop.path());
  const int rc = RUN_ALL_TESTS();
  test::end_pac_runner();
  e2e::config = nullptr;
  return rc;
}
