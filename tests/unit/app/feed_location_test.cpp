#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/cli.h"
#include "app/feed_location.h"
#include "app/services.h"
#include "support/test_servers.h"

namespace kestrel {
namespace {

class FeedUrlOverride : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("FEED_URL");
    bundle_ = std::filesystem::temp_directory_path() /
              ("kestrel-bundle-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(bundle_);
  }
  void TearDown() override {
    unsetenv("FEED_URL");
    std::filesystem::remove_all(bundle_);
  }
  void place_local_feed() {
    std::filesystem::create_directories(bundle_ / "application");
    std::ofstream(bundle_ / "application" / "latest-mac.yml") << "version: 1\n";
  }
  std::filesystem::path bundle_;
};

using Args = std::vector<std::string>;

// The override as start-up computes it: the command line parsed once, then the lookup.
std::optional<std::string> override_for(const Args& args,
                                        const std::optional<std::filesystem::path>& bundle) {
  auto options = parse_cli(args);
  EXPECT_TRUE(options) << options.error().text();
  return feed_url_override(options ? options->feed_url : std::nullopt, bundle);
}

TEST_F(FeedUrlOverride, ArgumentBeatsVariable) {
  test::LogCapture log(log::Level::Info);
  setenv("FEED_URL", "https://env/latest-mac.yml", 1);
  Args args{"installer", "--debug", "--feed-url", "https://arg/x.yml", "--feed-url", "second"};
  EXPECT_EQ(override_for(args, bundle_), "https://arg/x.yml");
  EXPECT_TRUE(log.has_line("INFO", "kestrel", "get feed url from env: https://env/latest-mac.yml"));
}

// A trailing --feed-url stops start-up: the run must not fall back to FEED_URL or the built-in
// feed behind the script's back.
TEST_F(FeedUrlOverride, TrailingFeedUrlArgumentStopsStartUp) {
  setenv("FEED_URL", "https://env/latest-mac.yml", 1);
  auto options = parse_cli(Args{"installer", "--feed-url"});
  ASSERT_FALSE(options);
  EXPECT_NE(options.error().text().find("--feed-url needs a value"), std::string::npos);
}

// The channel names the feed file wherever a file name is added: a folder and the installer's
// own "application" folder.
TEST_F(FeedUrlOverride, TheChannelNamesTheFeedFile) {
  EXPECT_EQ(feed_url_override(std::string("/srv/feeds/"), bundle_, "beta"),
            "/srv/feeds/beta-mac.yml");
  EXPECT_EQ(feed_url_override(std::string("https://h/c/"), bundle_, "beta"),
            "https://h/c/beta-mac.yml");
  EXPECT_EQ(feed_url_override(std::nullopt, bundle_, "beta"), std::nullopt)
      << "no beta feed beside the installer yet";
  test::write_file(bundle_ / "application/beta-mac.yml", "version: 1\n");
  EXPECT_EQ(feed_url_override(std::nullopt, bundle_, "beta"),
            (bundle_ / "application/beta-mac.yml").string());
  EXPECT_EQ(channel_feed_url("https://dl.example/c/latest-mac.yml", "beta"),
            "https://dl.example/c/beta-mac.yml");
}

TEST_F(FeedUrlOverride, DirectoryAddressesGainTheFileName) {
  setenv("FEED_URL", "https://h/path/", 1);
  EXPECT_EQ(override_for(Args{"installer"}, bundle_), "https://h/path/latest-mac.yml");
  unsetenv("FEED_URL");
  EXPECT_EQ(override_for(Args{"installer", "--feed-url", "/srv/feeds/"}, bundle_),
            "/srv/feeds/latest-mac.yml");
}

TEST_F(FeedUrlOverride, EmptyVariableLeadsToTheLocalFile) {
  test::LogCapture log(log::Level::Info);
  setenv("FEED_URL", "", 1);
  place_local_feed();
  const auto local = (bundle_ / "application" / "latest-mac.yml").string();
  EXPECT_EQ(override_for(Args{"installer"}, bundle_), local);
  EXPECT_TRUE(log.has_line("INFO", "kestrel", "check local yml path: " + local + ", exist true"));
}

TEST_F(FeedUrlOverride, NothingAppliesGivesNothing) {
  test::LogCapture log(log::Level::Info);
  EXPECT_EQ(override_for(Args{"installer"}, bundle_), std::nullopt);
  const auto local = (bundle_ / "application" / "latest-mac.yml").string();
  EXPECT_TRUE(log.has_line("INFO", "kestrel", "check local yml path: " + local + ", exist false"));
  EXPECT_EQ(override_for(Args{"installer"}, std::nullopt), std::nullopt);
}

TEST_F(FeedUrlOverride, TheDefaultChannelTakesNoOtherChannelsFile) {
  std::filesystem::create_directories(bundle_ / "application");
  std::ofstream(bundle_ / "application" / "beta-mac.yml") << "version: 1\n";
  const auto beta = (bundle_ / "application" / "beta-mac.yml").string();
  EXPECT_EQ(feed_url_override(std::nullopt, bundle_, "beta"), beta);
  // The default channel does not take another channel's file.
  EXPECT_EQ(feed_url_override(std::nullopt, bundle_, "latest"), std::nullopt);
  EXPECT_EQ(feed_url_override(std::string("https://h/feeds/"), bundle_, "beta"),
            "https://h/feeds/beta-mac.yml");
  EXPECT_EQ(feed_url_override(std::string("/srv/feeds/"), std::nullopt),
            "/srv/feeds/" + std::string(product::kChannel) + "-mac.yml");
}

}  // namespace
}  // namespace kestrel
