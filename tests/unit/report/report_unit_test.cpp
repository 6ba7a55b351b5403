// The pieces of statistics and error reports that need no server.
#include <gtest/gtest.h>

#include <zlib.h>

#include <string>
#include <vector>

#include "core/settings.h"
#include "report/bug_report.h"
#include "report/statistics.h"
#include "support/test_servers.h"

namespace kestrel {
namespace {

std::string gunzip(const std::string& data) {
  z_stream s{};
  EXPECT_EQ(inflateInit2(&s, 31), Z_OK);
  std::string out(1 << 20, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(s.avail_in, 0u);  // a single member, nothing after it
  out.resize(s.total_out);
  inflateEnd(&s);
  return out;
}

TEST(Gzip, HeaderHasNoNameNoTimeAndRoundTrips) {
  for (const std::string& input :
       {std::string(), std::string("one line\n"), test::pattern_bytes(300000)}) {
    auto gz = gzip_bytes(input);
    ASSERT_TRUE(gz.has_value());
    ASSERT_GE(gz->size(), 18u);
    // magic, deflate, no flags (no name), mtime 0, XFL 0 (level 6), OS 3.
    EXPECT_EQ(gz->substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10));
    EXPECT_EQ(gunzip(*gz), input);
  }
}

TEST(Gzip, CompressFileReadsTheWholeFileAndReportsMissingOnes) {
  test::TempDir dir;
  const auto file = dir.write("Tamrisk Clipway Installer.log", "[INFO][kestrel] a\n[INFO] b\n");
  auto gz = compress_file_to_bytes(file);
  ASSERT_TRUE(gz.has_value());
  EXPECT_EQ(gunzip(*gz), "[INFO][kestrel] a\n[INFO] b\n");
  auto missing = compress_file_to_bytes(dir / "nope.log");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().text().find("No such file or directory"), std::string::npos);
}

TEST(BugReportConfig, ParsesObjectsAndTwoStringArraysOnly) {
  struct Case {
    std::string body;
    std::optional<std::string> server_url;
  };
  const std::vector<Case> cases = {
      {R"({"version":"2","server_url":"https://up.example/u","extra":1})", "https://up.example/u"},
      {R"(["2","https://up.example/a"])", "https://up.example/a"},
      {R"({"version":"2"})", std::nullopt},
      {R"({"server_url":"https://x"})", std::nullopt},
      {R"({"version":2,"server_url":"https://x"})", std::nullopt},
      {R"(["2"])", std::nullopt},
      {R"(["2","https://x","3"])", std::nullopt},
      {"<html>502 Bad Gateway</html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto parsed = parse_bug_report_config(c.body);
    if (c.server_url) {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(parsed->server_url, *c.server_url);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().text(), "Failed to get bug report config");
    }
  }
}

TEST(BugReportConfig, RequestAddressEncodesItsValues) {
  Settings settings = product_settings();
  settings.bug_report_host = "bugs.example:8443";
  EXPECT_EQ(bug_report_config_url(settings, "com.tamrisk.clipway", "1.1.6 beta&x"),
            "https://bugs.example:8443/bugreport/BugReport.php?appIdentifier="
            "com.tamrisk.clipway.installer&versionNubmer=1.1.6+beta%26x&reqType=getconfig");
}

TEST(ErrorReportForm, PartsInOrder) {
  Settings settings = product_settings();
  settings.placeholder_email = "nobody@example.invalid";
  auto form = error_report_form(settings, "com.tamrisk.clipway", "Tamrisk Clipway", "1.1.6",
                                "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b", "GZ");
  std::vector<std::vector<std::string>> got;
  for (const auto& p : form) {
    got.push_back({p.name, p.value, p.filename, p.content_type});
  }
  const std::vector<std::vector<std::string>> expected = {
      {"app_id", "com.tamrisk.clipway.installer", "", ""},
      {"app_detail_name", "Tamrisk Clipway", "", ""},
      {"app_version", "1.1.6", "", ""},
      {"email", "nobody@example.invalid", "", ""},
      {"error_code", "9999", "", ""},
      {"os_type", "mac", "", ""},
      {"guid", "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b", "", ""},
      {"uid", "00:00:00:00:00:00", "", ""},
      {"upload1", "GZ", "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b-mac.zip", ""},
  };
  EXPECT_EQ(got, expected);
  EXPECT_EQ(report_log_path("/home/u", "com.tamrisk.clipway", "Tamrisk Clipway"),
            "/home/u/Library/Logs/com.tamrisk.clipway.installer/Tamrisk Clipway Installer.log");
}

TEST(Statistics, RecordAndEndpoints) {
  EXPECT_EQ(statistics_record("error", "com.a", "", "").dump(),
            R"({"type":"error","app":"com.a","device":"","platform":"mac","detail":""})");
  Settings settings = product_settings();
  settings.statistics_hosts = {
      {"video", "h.v"}, {"music", "t.m"}, {"brenwick", "b.w"}, {"qvr", "q.v"}};
  EXPECT_EQ(statistics_endpoint(settings, "video"), "https://h.v/statistic/installer/report");
  EXPECT_EQ(statistics_endpoint(settings, "music"), "https://t.m/statistic/installer/report");
  EXPECT_EQ(statistics_endpoint(settings, "brenwick"), "https://b.w/statistic/installer/report");
  EXPECT_EQ(statistics_endpoint(settings, "qvr"), "https://q.v/statistic/installer/report");
  for (const char* unknown : {"Video", "", "video ", "halcyra"}) {
    EXPECT_EQ(statistics_endpoint(settings, unknown), std::nullopt) << unknown;
  }
}

}  // namespace
}  // namespace kestrel
