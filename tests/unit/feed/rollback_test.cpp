#include "feed/rollback.h"

#include <string>

#include <gtest/gtest.h>

#include "support/test_servers.h"

namespace kestrel {
namespace {

using test::TempDir;

TEST(CompareVersions, NumbersByValueTextByText) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  for (const Case& c : {
           Case{"1.2.0", "1.3.0", -1},
           Case{"1.10.0", "1.9.0", 1},
           Case{"1.2", "1.2.0", 0},
           Case{"1.2.0.1", "1.2", 1},
           Case{"2", "10", -1},
           Case{"01.2", "1.2", 0},
           Case{"1.2.0-beta", "1.2.0", -1},
           Case{"1.2.0-beta", "1.1.9", 1},
           Case{"1.2.0a", "1.2.0", 1},
           Case{"1.10-beta", "1.9", 1},
           Case{"1.2.a", "1.2.b", -1},
           Case{"99999999999999999999999.0", "99999999999999999999998.9", 1},
           Case{"", "0", 0},
       }) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const int got = compare_versions(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.sign);
    const int back = compare_versions(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign);
  }
}

TEST(Rollback, OlderThanInstalledOrAcceptedIsRefusedUnlessAllowed) {
  struct Case {
    const char* name;
    const char* extra_info;  // app-extra-info.json, or null
    const char* accepted;    // signed-feed-version, or null
    const char* feed;
    bool allowed;
    const char* detail;  // empty: accepted
  };
  for (const Case& c : {
           Case{"nothing installed", nullptr, nullptr, "1.2.0", false, ""},
           Case{"same version", R"({"version":"1.3.0"})", nullptr, "1.3.0", false, ""},
           Case{"newer", R"({"version":"1.3.0"})", "1.3.0", "1.4.0", false, ""},
           Case{"older than installed", R"({"version":"1.3.0","source":"x"})", nullptr, "1.2.0",
                false, "the feed offers version 1.2.0, older than the installed 1.3.0"},
           Case{"older than accepted", R"({"source":"web"})", "1.3.0\n", "1.2.0", false,
                "older than the installed 1.3.0"},
           Case{"the higher of the two counts", R"({"version":"1.1.0"})", "1.3.0", "1.2.0", false,
                "older than the installed 1.3.0"},
           Case{"opted into downgrades", R"({"version":"1.3.0"})", "1.3.0", "1.2.0", true, ""},
           Case{"unreadable records count as nothing", "not json", "", "0.1", false, ""},
       }) {
    SCOPED_TRACE(c.name);
    TempDir dir("kestrel-rollback");
    if (c.extra_info)
      dir.write("app-extra-info.json", c.extra_info);
    if (c.accepted)
      dir.write(std::string(kSignedVersionFile), c.accepted);
    auto r = check_not_older(c.feed, dir.path(), c.allowed);
    if (std::string_view(c.detail).empty()) {
      EXPECT_TRUE(r) << r.error().detail;
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::signature);
    EXPECT_NE(r.error().detail.find(c.detail), std::string::npos) << r.error().detail;
  }
}

TEST(Rollback, TheKeptVersionOnlyRises) {
  TempDir dir("kestrel-rollback");
  remember_signed_version("1.3.0", dir.path());
  EXPECT_EQ(test::read_file(dir / std::string(kSignedVersionFile)), "1.3.0\n");
  remember_signed_version("1.2.9", dir.path());
  EXPECT_EQ(test::read_file(dir / std::string(kSignedVersionFile)), "1.3.0\n");
  remember_signed_version("1.10.0", dir.path());
  EXPECT_EQ(test::read_file(dir / std::string(kSignedVersionFile)), "1.10.0\n");
  EXPECT_FALSE(check_not_older("1.9.0", dir.path(), false));
}

}  // namespace
}  // namespace kestrel
