#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "feed/retrieval.h"
#include "log_capture.h"

namespace kestrel {
namespace {

class FeedUrlFromEnv : public ::testing::Test {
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

TEST_F(FeedUrlFromEnv, ArgumentBeatsVariable) {
  test::LogCapture log;
  setenv("FEED_URL", "https://env/latest-mac.yml", 1);
  Args args{"installer", "--debug", "--feed-url", "https://arg/x.yml", "--feed-url", "second"};
  EXPECT_EQ(get_feed_url_from_env(args, bundle_), "https://arg/x.yml");
  EXPECT_TRUE(log.has_line("INFO", "kestrel", "get feed url from env: https://env/latest-mac.yml"));
}

TEST_F(FeedUrlFromEnv, TrailingFeedUrlArgumentIsIgnored) {
  setenv("FEED_URL", "https://env/latest-mac.yml", 1);
  EXPECT_EQ(get_feed_url_from_env(Args{"installer", "--feed-url"}, bundle_),
            "https://env/latest-mac.yml");
}

TEST_F(FeedUrlFromEnv, ScanStopsAtTheFirstFeedUrl) {
  // The first "--feed-url" is last: the scan stops there and the second pair is not seen.
  Args args{"installer", "--feed-url"};
  EXPECT_EQ(get_feed_url_from_env(args, std::nullopt), std::nullopt);
}

TEST_F(FeedUrlFromEnv, DirectoryAddressesGainTheFileName) {
  setenv("FEED_URL", "https://h/path/", 1);
  EXPECT_EQ(get_feed_url_from_env(Args{"installer"}, bundle_), "https://h/path/latest-mac.yml");
  unsetenv("FEED_URL");
  EXPECT_EQ(get_feed_url_from_env(Args{"installer", "--feed-url", "/srv/feeds/"}, bundle_),
            "/srv/feeds/latest-mac.yml");
}

TEST_F(FeedUrlFromEnv, EmptyVariableLeadsToTheLocalFile) {
  test::LogCapture log;
  setenv("FEED_URL", "", 1);
  place_local_feed();
  const auto local = (bundle_ / "application" / "latest-mac.yml").string();
  EXPECT_EQ(get_feed_url_from_env(Args{"installer"}, bundle_), local);
  EXPECT_TRUE(log.has_line("INFO", "kestrel", "check local yml path: " + local + ", exist true"));
}

TEST_F(FeedUrlFromEnv, NothingAppliesGivesNothing) {
  test::LogCapture log;
  EXPECT_EQ(get_feed_url_from_env(Args{"installer"}, bundle_), std::nullopt);
  const auto local = (bundle_ / "application" / "latest-mac.yml").string();
  EXPECT_TRUE(log.has_line("INFO", "kestrel", "check local yml path: " + local + ", exist false"));
  EXPECT_EQ(get_feed_url_from_env(Args{"installer"}, std::nullopt), std::nullopt);
}

TEST(FallbackFeedUrl, Shape) {
  EXPECT_EQ(fallback_feed_url("cfg.example", "video", "clipway", "tamrisk"),
            "https://cfg.example/config/mac/video/clipway/tamrisk/latest-mac.yml");
}

}  // namespace
}  // namespace kestrel
