#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "net/proxy.h"
#include "net/proxy_routes.h"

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
  return {std::move(proxies), std::move(pac), ""};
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
  ProxyRouter router{[this](const std::string&) {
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

TEST(ProxyRouter, FailureAndEmptyAnswersGoDirect) {
  Scripted s;
  s.next = {{}, "http://pac.invalid/x.pac", "could not download the script"};
  auto failed = s.router.routes_for({}, "https://a.example/");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].proxy, "");
  EXPECT_EQ(failed[0].origin, "PAC http://pac.invalid/x.pac failed");
  s.next = answer({"gopher://x:70"});
  auto unusable = s.router.routes_for({}, "https://b.example/");
  ASSERT_EQ(unusable.size(), 1u);
  EXPECT_EQ(unusable[0].proxy, "");
}

// Proxies the settings hold with a sign-in are used with it, and logged without it.
TEST(ProxyRouter, CredentialsFromTheSettingsNeverReachTheLog) {
  const auto file = std::filesystem::temp_directory_path() /
                    ("kestrel-routes-" + std::to_string(::getpid()) + ".log");
  ASSERT_TRUE(log::init(file, log::Level::Info));
  Scripted s;
  s.next = answer({"http://agent:pw-secret@10.0.0.1:3128", "direct://"},
                  "http://ops:pac-secret@wpad.corp/proxy.pac");
  auto routes = s.router.routes_for({}, "https://dl.example.com/");
  log::shutdown();
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove(file);
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].proxy, "http://agent:pw-secret@10.0.0.1:3128");
  EXPECT_NE(text.str().find("requests to dl.example.com go through http://10.0.0.1:3128, then "
                            "direct (PAC http://wpad.corp/proxy.pac)"),
            std::string::npos)
      << text.str();
  EXPECT_EQ(text.str().find("secret"), std::string::npos) << text.str();
}

}  // namespace
}  // namespace kestrel
