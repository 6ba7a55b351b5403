#include "app/policy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_servers.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;

TEST(Policy, ReadsEveryKnownSetting) {
  const auto values = parse_policy(R"({
    "feedUrl": "https://dl.example.com/app/latest-mac.yml",
    "channel": "beta",
    "installDir": "/opt/apps",
    "launchAfterInstall": false,
    "proxy": "http://proxy.corp:3128",
    "statistics": false,
    "errorReport": false,
    "logPath": "/var/log/kestrel.log",
    "resultPath": "/var/tmp/result.json",
    "offlineCache": "/srv/releases"
  })",
                                   "/etc/kestrel/x.json");
  ASSERT_TRUE(values) << values.error().text();
  EXPECT_EQ(values->feed_url, "https://dl.example.com/app/latest-mac.yml");
  EXPECT_EQ(values->channel, "beta");
  EXPECT_EQ(values->install_dir, fs::path("/opt/apps"));
  EXPECT_EQ(values->launch, false);
  EXPECT_EQ(values->proxy, "http://proxy.corp:3128");
  EXPECT_EQ(values->statistics, false);
  EXPECT_EQ(values->error_report, false);
  EXPECT_EQ(values->log_path, fs::path("/var/log/kestrel.log"));
  EXPECT_EQ(values->result_path, fs::path("/var/tmp/result.json"));
  EXPECT_EQ(values->offline_cache, fs::path("/srv/releases"));
}

// Each refusal names the file, the line and the key, so that an administrator finds it at once.
TEST(Policy, RefusesWhatItDoesNotKnowWithFileLineAndKey) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\n  \"statistics\": false,\n  \"telemetry\": true\n}",
       "p.json: line 3: telemetry: is not a policy setting"},
      {"{\n  \"statistics\": \"no\"\n}", "p.json: line 2: statistics: must be true or false"},
      {"{\n\n  \"installDir\": \"apps\"\n}",
       "p.json: line 3: installDir: must be an absolute path"},
      {"{\"channel\": \"Beta Channel\"}", "p.json: line 1: channel: must be a channel name"},
      {"{\"feedUrl\": \"\"}", "p.json: line 1: feedUrl: must be a feed address"},
      {"{\"proxy\": 3128}", "p.json: line 1: proxy: must be a string"},
      {"{\n  \"statistics\": true,\n  \"statistics\": false\n}",
       "p.json: line 2: statistics: is given twice"},
      {"[\"statistics\"]", "p.json: line 1: a policy is one JSON object"},
      {"{\n  \"statistics\": false,\n  \"errorReport\": tru\n}", "p.json: line 3: not valid JSON"},
      {"", "p.json: line 1: not valid JSON"},
  };
  for (const auto& [text, expected] : cases) {
    const auto values = parse_policy(text, "p.json");
    ASSERT_FALSE(values) << text;
    EXPECT_TRUE(values.error().text().starts_with(expected))
        << text << "\n  got: " << values.error().text();
  }
}

TEST(Policy, ManagedWinsOverCommandLineOverEnvironmentOverBuiltIn) {
  PolicyInputs in;
  in.built_in.feed_url = "https://built.in/latest-mac.yml";
  in.built_in.statistics = true;
  in.environment.feed_url = "https://env/latest-mac.yml";
  in.environment.proxy = "http://env-proxy:3128";
  in.command_line.feed_url = "https://cli/latest-mac.yml";
  in.command_line.launch = false;
  in.command_line.install_dir = "/cli/apps";
  PolicyValues managed;
  managed.install_dir = "/managed/apps";
  managed.statistics = false;
  in.managed = managed;
  in.managed_file = "/etc/kestrel/com.example.installer.json";

  const Policy p = resolve_policy(in);
  EXPECT_EQ(p.feed_url.value, "https://cli/latest-mac.yml");
  EXPECT_EQ(p.feed_url.source, PolicySource::command_line);
  EXPECT_EQ(p.install_dir.value, fs::path("/managed/apps"));
  EXPECT_EQ(p.install_dir.source, PolicySource::managed);
  EXPECT_EQ(p.statistics.value, false);
  EXPECT_EQ(p.proxy.value, "http://env-proxy:3128");
  EXPECT_EQ(p.proxy.source, PolicySource::environment);
  EXPECT_FALSE(p.launch.value);
  EXPECT_TRUE(p.error_report.value);  // nobody said otherwise
  EXPECT_EQ(p.error_report.source, PolicySource::built_in);
  EXPECT_EQ(p.channel.value, "latest");
}

TEST(Policy, DescribeSaysWhereEachValueCameFromAndHidesPasswords) {
  PolicyInputs in;
  in.built_in.feed_url = "https://built.in/latest-mac.yml";
  in.environment.proxy = "http://alice:s3cret@proxy.corp:3128";
  PolicyValues managed;
  managed.statistics = false;
  in.managed = managed;
  in.managed_file = "/etc/kestrel/x.json";
  const std::string text = describe_policy(resolve_policy(in));
  EXPECT_NE(text.find("feedUrl = https://built.in/latest-mac.yml (built-in)\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("statistics = false (managed policy: /etc/kestrel/x.json)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("proxy = http://"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
}

TEST(Policy, TheFileIsReadOnlyWhenItIsARegularFile) {
  test::TempDir dir;
  EXPECT_EQ(read_policy_file(dir / "absent.json", false).value(), std::nullopt);
  EXPECT_FALSE(read_policy_file(dir / "absent.json", true));
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0644), 0);
  const auto fifo = read_policy_file(dir / "fifo.json", false);  // must not wait for a writer
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().text().find("is not a regular file"), std::string::npos);
  const auto good = read_policy_file(dir.write("p.json", "{\"launchAfterInstall\": false}"), true);
  ASSERT_TRUE(good);
  ASSERT_TRUE(good->has_value());
  EXPECT_EQ((*good)->launch, false);
}

}  // namespace
}  // namespace kestrel
