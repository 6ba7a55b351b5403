// The desktop's proxy settings as a GNOME session holds them: a private session bus (the test
// runs under dbus-run-session), settings in a keyfile under a temporary XDG_CONFIG_HOME, and the
// mode "automatic" with a PAC script served over HTTP on loopback. GIO picks its GNOME resolver,
// which runs the script in glib-pacrunner through libproxy, exactly as on a desktop.
//
// Run as `test_system_proxy --pac=served`, `--pac=unreachable` or `--pac=hanging` (a script that
// does not return); the settings are read once per process, so each script needs a process of its
// own.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/settings.h"
#include "net/http_client.h"
#include "script_server.h"
#include "support/desktop_proxy.h"
#include "support/fake_clock.h"
#include "support/test_servers.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using test::ScriptConnection;
using test::ScriptRequest;
using test::ScriptServer;

// What the whole process shares: the settings can name only one script address.
struct Network {
  ScriptServer proxy{[](const ScriptRequest& req, ScriptConnection& c) {
    if (req.line().starts_with("CONNECT "))
      return c.write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    return c.write(test::http_response(200, "via pac proxy"));
  }};
  ScriptServer origin{[](const ScriptRequest&, ScriptConnection& c) {
    return c.write(test::http_response(200, "direct"));
  }};
  // Refuses every connection for the whole run: no parallel test's server can take it.
  test::RefusingPort dead;
  int dead_port = dead.port();
  std::unique_ptr<ScriptServer> pac;
  // Told each time the script is fetched, so a test waits for the fetch itself.
  std::mutex pac_mutex;
  std::condition_variable pac_fetched;
  int pac_fetches = 0;
  std::string pac_url;
  test::TempDir config{"kestrel-desktop"};

  bool hanging = false;

  std::string script() const {
    // Bounded only so that a runner nobody stops cannot spin for ever; main() ends it.
    if (hanging)
      return "function FindProxyForURL(url, host) {\n"
             "  var end = Date.now() + 120000;\n"
             "  while (Date.now() < end) {}\n"
             "  return 'DIRECT';\n"
             "}\n";
    const std::string p = std::to_string(proxy.port());
    const std::string dead = std::to_string(dead_port);
    return "function FindProxyForURL(url, host) {\n"
           "  if (host == 'through.test') return 'PROXY 127.0.0.1:" +
           p +
           "; DIRECT';\n"
           "  if (host == 'localhost') return 'PROXY 127.0.0.1:" +
           dead +
           "; DIRECT';\n"
           "  if (host == 'onlydead.test') return 'PROXY 127.0.0.1:" +
           dead +
           "';\n"
           "  if (host == 'ignored.test') return 'PROXY 127.0.0.1:" +
           p +
           "';\n"
           "  return 'DIRECT';\n"
           "}\n";
  }
};
Network* net = nullptr;

class SystemProxy : public ::testing::Test {
 protected:
  std::shared_ptr<const HttpClient> client() {
    Settings settings = product_settings();
    settings.default_timeout = 20s;
    auto c = create_http_client(settings);
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : nullptr;
  }
};

TEST_F(SystemProxy, PacAnswerIsUsedInOrderAndLoggedOnce) {
  test::LogCapture log(log::Level::Info);
  auto c = client();
  const auto routes = c->routes_for("http://through.test/latest-mac.yml");
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].proxy, "http://127.0.0.1:" + std::to_string(net->proxy.port()));
  EXPECT_EQ(routes[1].proxy, "");
  EXPECT_EQ(routes[0].origin, "PAC " + net->pac_url);
  for (int i = 0; i < 2; ++i) {
    auto r = c->send({.url = "http://through.test/latest-mac.yml"});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, "via pac proxy");
  }
  ASSERT_EQ(net->proxy.requests().size(), 2u);
  EXPECT_EQ(net->proxy.requests()[0].line(), "GET http://through.test/latest-mac.yml HTTP/1.1");
  const std::string line = "[INFO][kestrel] requests to through.test go through http://127.0.0.1:" +
                           std::to_string(net->proxy.port()) + ", then direct (PAC " +
                           net->pac_url + ")\n";
  const std::string text = log.text();
  ASSERT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos) << text;
}

TEST_F(SystemProxy, DeadProxyFirstHandsTheRequestToTheNextEntry) {
  test::LogCapture log(log::Level::Info);
  auto c = client();
  const std::string url = "http://localhost:" + std::to_string(net->origin.port()) + "/x";
  ASSERT_EQ(c->routes_for(url).size(), 2u);
  auto r = c->send({.url = url});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "direct");
  EXPECT_NE(log.text().find("127.0.0.1:" + std::to_string(net->dead_port)), std::string::npos)
      << log.text();
  // Asked for the second way straight away, the request does not try the first.
  auto next = c->send({.url = url, .proxy_route = 1});
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->body, "direct");
}

TEST_F(SystemProxy, DeadLastProxyFailsAsTheProxyNamingIt) {
  auto c = client();
  const std::string url = "http://onlydead.test/x";
  ASSERT_EQ(c->routes_for(url).size(), 1u);
  auto r = c->send({.url = url});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::proxy);
  EXPECT_EQ(r.error().host, "127.0.0.1:" + std::to_string(net->dead_port));
}

// The settings' own exemptions hold for the settings' script.
TEST_F(SystemProxy, IgnoredHostsOfTheSettingsGoDirect) {
  const auto routes = client()->routes_for("http://ignored.test/x");
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].proxy, "");
}

TEST_F(SystemProxy, DirectAnswerGoesDirect) {
  auto r = client()->send({.url = net->origin.url("/x")});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "direct");
}

// A proxy variable decides alone, even for the scheme it leaves direct.
TEST_F(SystemProxy, EnvironmentVariablesWinOverTheSettings) {
  test::ScopedEnv env("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(net->dead_port));
  const auto before = net->proxy.requests().size();
  auto c = client();
  const auto routes = c->routes_for("http://through.test/y");
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].proxy, "");
  EXPECT_EQ(routes[0].origin, "environment");
  EXPECT_FALSE(c->send({.url = "http://through.test/y"}));  // no such host, directly
  EXPECT_EQ(net->proxy.requests().size(), before);
}

TEST_F(SystemProxy, UnreachableScriptMeansDirect) {
  auto c = client();
  const auto routes = c->routes_for("http://through.test/x");
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].proxy, "");
  auto r = c->send({.url = net->origin.url("/x")});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "direct");
  EXPECT_TRUE(net->proxy.requests().empty());
}

// glib-pacrunner runs the script and never answers: the run's look-ups give up when their budget
// is spent on the router's clock (moved by the test), and every host then goes direct at once.
TEST(HangingSystemScript, EveryHostGoesDirectOnceTheRunsBudgetIsSpent) {
  test::LogCapture log(log::Level::Info);
  test::FakeTime time;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<std::string>> told;
  RunClock clock{RunClock::Limits{}, time.now()};
  clock.on_waiting([&](const std::optional<std::string>& what) {
    {
      std::lock_guard lock(mutex);
      told.push_back(what);
    }
    changed.notify_all();
  });
  ProxyRouter router{[](const std::string& url, const platform::StopLookup& stop) {
                       return platform::system_proxy_for(url, stop);
                     },
                     ProxyLookupLimits{}, [&] { return time.now()(); }};

  std::vector<ProxyRoute> feed;
  std::thread run(
      [&] { feed = router.routes_for({}, "https://feed.test/latest-mac.yml", {&clock}); });
  // The runner fetches the script when it is asked: from then on it is running it.
  {
    std::unique_lock lock(net->pac_mutex);
    net->pac_fetched.wait(lock, [] { return net->pac_fetches > 0; });
  }
  time.advance(1s);
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !told.empty(); });
  }
  time.advance(4s);
  run.join();

  const std::string failed = "PAC " + net->pac_url + " failed";
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0].proxy, "");
  EXPECT_EQ(feed[0].origin, failed);
  EXPECT_EQ(told, (std::vector<std::optional<std::string>>{"the proxy settings", std::nullopt}));
  EXPECT_EQ(clock.left(), RunClock::Limits{}.stall_budget - 5s);
  const auto fetched = net->pac->requests().size();
  for (const char* url : {"https://dl.test/app.7z", "https://dl2.test/app.7z",
                          "https://stats.test/statistic/installer/report",
                          "https://bugreport.test/bugreport/BugReport.php"}) {
    EXPECT_EQ(router.routes_for({}, url, {&clock}).front().origin, failed) << url;
  }
  EXPECT_EQ(net->pac->requests().size(), fetched);
  EXPECT_TRUE(log.has_line("WARN", "kestrel",
                           "the system's proxy settings could not be used (no answer within 5 s); "
                           "going direct"))
      << log.text();
}

}  // namespace
}  // namespace kestrel

int main(int argc, char** argv) {
  using namespace kestrel;
  ::testing::InitGoogleTest(&argc, argv);
  std::string mode = "served";
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--pac="))
      mode = std::string(argv[i]).substr(6);
  }
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    std::fprintf(stderr, "run this test under dbus-run-session\n");
    return 1;
  }
  Network shared;
  shared.hanging = mode == "hanging";
  net = &shared;
  shared.pac = std::make_unique<ScriptServer>([](const ScriptRequest&, ScriptConnection& c) {
    {
      std::lock_guard lock(net->pac_mutex);
      ++net->pac_fetches;
    }
    net->pac_fetched.notify_all();
    return c.write(test::http_response(200, net->script(),
                                       "Content-Type: application/x-ns-proxy-autoconfig\r\n"));
  });
  shared.pac_url = "http://127.0.0.1:" +
                   std::to_string(mode == "unreachable" ? shared.dead_port : shared.pac->port()) +
                   "/proxy.pac";
  shared.config.write("glib-2.0/settings/keyfile", "[system/proxy]\nmode='auto'\nautoconfig-url='" +
                                                       shared.pac_url +
                                                       "'\nignore-hosts=['ignored.test']\n");
  test::use_keyfile_desktop(shared.config.path());
  ::testing::GTEST_FLAG(filter) = mode == "hanging"  ? "HangingSystemScript.*"
                                  : mode == "served" ? "SystemProxy.*-*Unreachable*"
                                                     : "SystemProxy.*Unreachable*";
  const int rc = RUN_ALL_TESTS();
  if (shared.hanging)
    test::end_pac_runner();
  net = nullptr;
  return rc;
}
