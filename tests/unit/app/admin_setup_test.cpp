#include "app/admin_setup.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "app/silent.h"
#include "support/test_servers.h"

namespace kestrel {
namespace {

Settings loopback_settings() {
  Settings s = product_settings();
  s.statistics_hosts = {{"video", "stats.example"}, {"music", "stats.example"}};
  s.bug_report_host = "bugs.example";
  return s;
}

Policy resolved(const PolicyValues& file_values) {
  PolicyInputs inputs;
  inputs.policy_file = file_values;
  inputs.policy_file_path = "/srv/policy.json";
  return resolve_policy(inputs);
}

// Off means no host at all, for every business, so not one request can be made; on leaves the
// product's hosts as they are.
TEST(AdminSetup, ReportsOffClearTheirHosts) {
  struct Case {
    std::optional<bool> statistics, error_report;
    bool stats_sent, bugs_sent;
  };
  const Case cases[] = {{{}, {}, true, true},
                        {false, {}, false, true},
                        {{}, false, true, false},
                        {false, false, false, false},
                        {true, true, true, true}};
  for (const Case& c : cases) {
    PolicyValues values;
    values.statistics = c.statistics;
    values.error_report = c.error_report;
    const AdminSetup setup = apply_policy(CliOptions{}, loopback_settings(), resolved(values));
    ASSERT_EQ(setup.settings.statistics_hosts.size(), 2u) << "every business stays known";
    for (const auto& [business, host] : setup.settings.statistics_hosts) {
      EXPECT_EQ(host.empty(), !c.stats_sent) << business;
    }
    EXPECT_EQ(setup.settings.bug_report_host.empty(), !c.bugs_sent);
  }
}

// The offline cache is used as the feed when it holds the channel's feed, and only then; otherwise
// it seeds the run's chunked installs.
TEST(AdminSetup, TheOfflineCacheIsAFeedLocationWhenItHoldsTheFeed) {
  test::TempDir cache("kestrel-offline-cache");
  PolicyValues values;
  values.offline_cache = cache.path();
  values.feed_url = "https://dl.example/latest-mac.yml";
  const AdminSetup empty = apply_policy(CliOptions{}, loopback_settings(), resolved(values));
  EXPECT_EQ(empty.options.feed_url, "https://dl.example/latest-mac.yml")
      << "an empty cache is not the feed";
  EXPECT_EQ(empty.settings.seed_folder, cache.path()) << "it seeds";
  cache.write("latest-mac.yml", "version: 1\n");
  const AdminSetup latest = apply_policy(CliOptions{}, loopback_settings(), resolved(values));
  EXPECT_EQ(latest.options.feed_url, (cache / "latest-mac.yml").string());
  EXPECT_EQ(latest.settings.seed_folder, std::nullopt) << "an offline run streams nothing";
  values.channel = "beta";
  const AdminSetup no_beta = apply_policy(CliOptions{}, loopback_settings(), resolved(values));
  EXPECT_EQ(no_beta.options.feed_url, "https://dl.example/latest-mac.yml")
      << "the beta channel's feed is not there";
  EXPECT_EQ(no_beta.settings.seed_folder, cache.path());
  cache.write("beta-mac.yml", "version: 1\n");
  const AdminSetup beta = apply_policy(CliOptions{}, loopback_settings(), resolved(values));
  EXPECT_EQ(beta.options.feed_url, (cache / "beta-mac.yml").string());
  EXPECT_EQ(beta.options.channel, "beta");
  EXPECT_EQ(beta.settings.seed_folder, std::nullopt);
  EXPECT_EQ(apply_policy(CliOptions{}, loopback_settings(), resolved({})).settings.seed_folder,
            std::nullopt)
      << "no cache, no seed folder";
}

// A policy's proxy replaces the environment's for every request; "direct" removes the variables.
TEST(AdminSetup, APolicysProxyReplacesTheVariables) {
  test::ScopedEnv http("HTTP_PROXY", "http://env-proxy:3128");
  test::ScopedEnv https("https_proxy", "http://env-proxy:3129");
  test::ScopedEnv https_upper("HTTPS_PROXY", std::nullopt);
  PolicyValues values;
  values.proxy = "http://corp:8080";
  apply_policy(CliOptions{}, loopback_settings(), resolved(values));
  EXPECT_STREQ(std::getenv("HTTP_PROXY"), "http://corp:8080");
  EXPECT_STREQ(std::getenv("HTTPS_PROXY"), "http://corp:8080");
  EXPECT_EQ(std::getenv("https_proxy"), nullptr);
  values.proxy = "direct";
  apply_policy(CliOptions{}, loopback_settings(), resolved(values));
  EXPECT_EQ(std::getenv("HTTP_PROXY"), nullptr);
  EXPECT_EQ(std::getenv("HTTPS_PROXY"), nullptr);
}

TEST(SilentProgress, FiguresGiveBytesAndTimeLeft) {
  struct Case {
    std::uint64_t received, total;
    double seconds;
    std::string text;
  };
  const Case cases[] = {
      {0, 0, 1, ""},
      {0, 83'000'000, 0, "0 KB of 83 MB"},
      {12'000'000, 83'000'000, 3, "12 MB of 83 MB, 18 s left"},
      {1'000'000, 83'000'000, 10, "1 MB of 83 MB, 14 min left"},
      {1'000'000, 1'000'000'000, 10, "1 MB of 1.0 GB, 2.8 h left"},
      {90'000'000, 83'000'000, 5, "83 MB of 83 MB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(progress_figures(c.received, c.total, c.seconds), c.text) << c.received;
  }
}

}  // namespace
}  // namespace kestrel
