#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "net/proxy.h"
#include "net/proxy_routes.h"
#include "support/fake_clock.h"
#include "support/test_servers.h"

namespace kestrel {
namespace {

TEST(NoProxy, MatchesAsCurlDoes) {
  struct Case {
    const char* no_proxy;
    const char* host;
    bool exempt;
  };
  const std::vector<Case> cases = {
      {"example.com", "example.com", true},
      {"example.com", "dl.example.com", true},
      {"example.com", "a.b.example.com", true},
      {".example.com", "example.com", true},
      {".example.com", "dl.example.com", true},
      {"example.com", "notexample.com", false},
      {"example.com", "example.com.evil.net", false},
      {"dl.example.com", "example.com", false},
      {"EXAMPLE.com", "Dl.Example.COM", true},
      {"example.com.", "dl.example.com", true},
      {"example.com", "dl.example.com.", true},
      {"*", "anything.invalid", true},
      {" * ", "anything.invalid", true},
      {"*.example.com", "dl.example.com", false},  // no wildcards inside a list
      {"foo, *", "dl.example.com", false},
      {"", "example.com", false},
      {"a.test,example.com", "dl.example.com", true},
      {"a.test example.com", "dl.example.com", true},
      {"a.test,,\texample.com", "dl.example.com", true},
      {"example.com:443", "example.com", false},  // ports are not part of an entry
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.0/8", "127.1.2.3", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.0/25", "192.168.1.127", true},
      {"192.168.1.0/25", "192.168.1.128", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"10.0.0.0/33", "10.0.0.1", false},
      {"10.0.0.0/x", "10.0.0.1", false},
      {"10.0.0.0/", "10.0.0.1", false},
      {"127.0.0.1", "localhost", false},  // names are not resolved
      {"::1", "[::1]", true},
      {"[::1]", "[::1]", true},
      {"fd00::/8", "[fd12:3456::1]", true},
      {"fd00::/8", "[fe80::1]", false},
      {"2001:db8::/32", "[2001:db8:ffff::1]", true},
      {"10.0.0.0/8", "[::ffff:10.0.0.1]", false},  // families never mix
      {"0.0.0.0/0", "[::1]", false},
      {"example.com", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(no_proxy_matches(c.no_proxy, c.host), c.exempt)
        << "NO_PROXY=\"" << c.no_proxy << "\" host " << c.host;
  }
}

platform::SystemProxyAnswer answer(std::vector<std::string> proxies, std::string pac = "") {
  return {std::move(proxies), std::move(pac), "", false};
}

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

TEST(SystemRoutes, EveryEntryInOrder) {
  auto routes = routes_from_system(
      answer({"http://10.0.0.1:3128", "socks5://10.0.0.2:1080", "socks4a://10.0.0.2:1080",
              "socks4://10.0.0.2:1080", "ftp://x:21", "direct://"},
             "http://p/a.pac"));
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0].proxy, "http://10.0.0.1:3128");
  EXPECT_EQ(routes[1].proxy, "socks5h://10.0.0.2:1080");
  EXPECT_EQ(routes[2].proxy, "");
  for (const auto& r : routes)
    EXPECT_EQ(r.origin, "PAC http://p/a.pac");
  EXPECT_EQ(routes_from_system(answer({"http://h:1"}))[0].origin, "system settings");
}

// A router whose system answers are scripted and counted.
struct Scripted {
  std::atomic<int> calls{0};
  platform::SystemProxyAnswer next;
  ProxyRouter router{[this](const std::string&, const platform::StopLookup&) {
    ++calls;
    return next;
  }};
};

TEST(ProxyRouter, EnvironmentWinsAndNoProxyExempts) {
  Scripted s;
  s.next = answer({"http://system:1"});
  EnvProxyRule env{std::nullopt, "http://corp:3128", "internal.corp,10.0.0.0/8"};
  EXPECT_EQ(s.router.routes_for(env, "https://dl.example.com/a").front().proxy, "http://corp:3128");
  auto exempt = s.router.routes_for(env, "https://files.internal.corp:8443/a");
  EXPECT_EQ(exempt.front().proxy, "");
  EXPECT_EQ(exempt.front().origin, "NO_PROXY");
  EXPECT_EQ(s.router.routes_for(env, "https://10.1.2.3/a").front().proxy, "");
  // Only the scheme the rule was set for goes through it; the other goes direct, not to the
  // system settings.
  auto other = s.router.routes_for(env, "http://dl.example.com/a");
  EXPECT_EQ(other.front().proxy, "");
  EXPECT_EQ(other.front().origin, "environment");
  EXPECT_EQ(s.calls, 0);
}

TEST(ProxyRouter, SystemAskedOncePerHost) {
  Scripted s;
  s.next = answer({"http://127.0.0.1:9", "direct://"}, "http://pac/x.pac");
  EnvProxyRule none;
  auto first = s.router.routes_for(none, "https://dl.example.com/a.zip");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].proxy, "http://127.0.0.1:9");
  EXPECT_EQ(first[1].proxy, "");
  s.router.routes_for(none, "https://dl.example.com/b.zip?t=1");
  EXPECT_EQ(s.calls, 1);
  s.router.routes_for(none, "https://cdn.example.com/b.zip");
  s.router.routes_for(none, "http://dl.example.com/b.zip");  // another scheme, another answer
  EXPECT_EQ(s.calls, 3);
  // A new run asks again: the user may have changed the settings after a failure.
  s.router.forget();
  s.next = answer({"direct://"});
  EXPECT_EQ(s.router.routes_for(none, "https://dl.example.com/a.zip").front().proxy, "");
  EXPECT_EQ(s.calls, 4);
}

// A script that failed for one host would fail for the next: the run does not ask again.
TEST(ProxyRouter, FailedScriptGoesDirectForEveryHostUntilTheNextRun) {
  test::LogCapture log(log::Level::Info);
  Scripted s;
  s.next = {{}, "http://pac.invalid/x.pac", "could not download the script", false};
  for (const char* url : {"https://a.example/", "https://b.example/x", "http://c.example:8080/"}) {
    auto routes = s.router.routes_for({}, url);
    ASSERT_EQ(routes.size(), 1u) << url;
    EXPECT_EQ(routes[0].proxy, "") << url;
    EXPECT_EQ(routes[0].origin, "PAC http://pac.invalid/x.pac failed") << url;
  }
  EXPECT_EQ(s.calls, 1);
  EXPECT_EQ(count_of(log.text(), "could not be used"), 1u) << log.text();
  s.router.forget();
  s.next = answer({"http://10.0.0.1:3128"}, "http://pac.invalid/x.pac");
  EXPECT_EQ(s.router.routes_for({}, "https://b.example/").front().proxy, "http://10.0.0.1:3128");
  EXPECT_EQ(s.calls, 2);
}

TEST(ProxyRouter, UnusableAnswersGoDirect) {
  Scripted s;
  s.next = answer({"gopher://x:70"});
  auto unusable = s.router.routes_for({}, "https://b.example/");
  ASSERT_EQ(unusable.size(), 1u);
  EXPECT_EQ(unusable[0].proxy, "");
  EXPECT_EQ(unusable[0].origin, "system settings");
  // Settings that fail without a script (no script to blame) leave other hosts to be asked.
  s.next = {{}, "", "no session bus", false};
  EXPECT_EQ(s.router.routes_for({}, "https://c.example/").front().origin, "system settings failed");
  s.next = answer({"http://10.0.0.1:3128"});
  EXPECT_EQ(s.router.routes_for({}, "https://d.example/").front().proxy, "http://10.0.0.1:3128");
}

// A script that never answers, on a time source that moves only when the test moves it: the
// look-ups of a run share one budget, whatever hosts they ask for and however many at once.
class HangingScript : public ::testing::Test {
 protected:
  static constexpr const char* kPac = "http://wpad.corp/proxy.pac";

  // Blocks until the router gives it up, as a script stuck in a loop does.
  platform::SystemProxyAnswer hang(const std::string& url, const platform::StopLookup& stop) {
    {
      std::lock_guard lock(mutex);
      asked.push_back(url);
    }
    changed.notify_all();
    while (!stop())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return {{}, kPac, "the look-up was given up", true};
  }

  void wait_until(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    changed.wait(lock, done);
  }

  // Each look-up asks the stop predicate again and again: wait until all of them have seen the
  // present time, so that moving it further is what ends them.
  test::FakeTime time;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> asked;
  std::vector<std::optional<std::string>> told;  // what the run clock told its watcher
  RunClock clock{RunClock::Limits{}, time.now()};
  ProxyRouter router{
      [this](const std::string& url, const platform::StopLookup& stop) { return hang(url, stop); },
      ProxyLookupLimits{}, [this] { return time.now()(); }};

  void SetUp() override {
    clock.on_waiting([this](const std::optional<std::string>& what) {
      {
        std::lock_guard lock(mutex);
        told.push_back(what);
      }
      changed.notify_all();
    });
  }
};

TEST_F(HangingScript, OneBudgetForTheRunThenDirectForEveryHost) {
  using namespace std::chrono_literals;
  test::LogCapture log(log::Level::Info);
  std::vector<ProxyRoute> feed;
  std::thread run(
      [&] { feed = router.routes_for({}, "https://feed.example/latest-mac.yml", {&clock}); });
  wait_until([&] { return asked.size() == 1; });
  time.advance(1s);
  wait_until([&] { return !told.empty(); });
  EXPECT_EQ(told.front(), std::optional<std::string>("the proxy settings"));
  time.advance(4s);
  run.join();
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0].proxy, "");
  EXPECT_EQ(feed[0].origin, std::string("PAC ") + kPac + " failed");
  // The wait is over once the look-up is: the window stops naming the proxy settings.
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told.back(), std::nullopt);
  // The wait counted on the run's stall clock.
  EXPECT_EQ(clock.left(), RunClock::Limits{}.stall_budget - 5s);

  for (const char* url : {"https://dl.example.com/app.7z", "https://dl2.example.com/app.7z",
                          "https://stats.example/statistic/installer/report"}) {
    EXPECT_EQ(router.routes_for({}, url, {&clock}).front().origin,
              std::string("PAC ") + kPac + " failed")
        << url;
  }
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_TRUE(log.has_line("WARN", "kestrel",
                           "the system's proxy settings could not be used (no answer within 5 s); "
                           "going direct"))
      << log.text();
  EXPECT_EQ(count_of(log.text(), "could not be used"), 1u) << log.text();
}

// The statistics host asked first does not hold the feed's look-up back, and the feed's wait ends
// with the run's budget, not with a budget of its own.
TEST_F(HangingScript, HostsAreAskedSideBySideUnderTheSameBudget) {
  using namespace std::chrono_literals;
  std::vector<ProxyRoute> stats;
  std::vector<ProxyRoute> feed;
  std::thread statistics([&] { stats = router.routes_for({}, "https://stats.example/report"); });
  wait_until([&] { return asked.size() == 1; });
  time.advance(2s);
  std::thread run(
      [&] { feed = router.routes_for({}, "https://feed.example/latest-mac.yml", {&clock}); });
  wait_until([&] { return asked.size() == 2; });
  time.advance(3s);
  statistics.join();
  run.join();
  EXPECT_EQ(stats.front().origin, std::string("PAC ") + kPac + " failed");
  EXPECT_EQ(feed.front().origin, std::string("PAC ") + kPac + " failed");
  EXPECT_EQ(clock.left(), RunClock::Limits{}.stall_budget - 3s);
}

// A request told to stop (a statistics post cut at the end of the process) stops waiting at once;
// nothing is decided for the host, and the run's budget is left for the others.
TEST_F(HangingScript, AbandonedWaitGoesDirectAndDecidesNothing) {
  std::atomic<bool> cut{false};
  std::vector<ProxyRoute> stats;
  std::thread statistics([&] {
    stats = router.routes_for({}, "https://stats.example/report", {nullptr, &cut});
  });
  wait_until([&] { return asked.size() == 1; });
  cut = true;
  statistics.join();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].proxy, "");
  EXPECT_EQ(stats[0].origin, "system settings, not awaited");
  std::thread again([&] { stats = router.routes_for({}, "https://stats.example/report"); });
  wait_until([&] { return asked.size() == 2; });
  time.advance(std::chrono::seconds(5));
  again.join();
  EXPECT_EQ(stats[0].origin, std::string("PAC ") + kPac + " failed");
}

// Proxies the settings hold with a sign-in are used with it, and logged without it.
TEST(ProxyRouter, CredentialsFromTheSettingsNeverReachTheLog) {
  test::LogCapture log(log::Level::Info);
  Scripted s;
  s.next = answer({"http://agent:pw-secret@10.0.0.1:3128", "direct://"},
                  "http://ops:pac-secret@wpad.corp/proxy.pac");
  auto routes = s.router.routes_for({}, "https://dl.example.com/");
  const std::string text = log.text();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].proxy, "http://agent:pw-secret@10.0.0.1:3128");
  EXPECT_NE(text.find("requests to dl.example.com go through http://10.0.0.1:3128, then "
                      "direct (PAC http://wpad.corp/proxy.pac)"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

}  // namespace
}  // namespace kestrel
