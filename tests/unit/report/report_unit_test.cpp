// The pieces of statistics and error reports that need no server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/settings.h"
#include "report/bug_report.h"
#include "report/outbound.h"
#include "report/statistics.h"
#include "support/gzip.h"
#include "support/test_servers.h"

namespace kestrel {
namespace {

using namespace std::string_literals;
using test::gunzip;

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
  // A compressed log is made to be sent: it is redacted like everything that leaves.
  test::ScopedEnv home("HOME", (dir / "qzhome").string());
  const auto personal = dir.write("personal.log", "read " + (dir / "qzhome").string() + "/a.7z\n");
  auto redacted = compress_file_to_bytes(personal);
  ASSERT_TRUE(redacted.has_value());
  EXPECT_EQ(gunzip(*redacted), "read ~/a.7z\n");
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

TEST(Statistics, AnEmptyHostIsNoEndpoint) {
  Settings settings = product_settings();
  settings.statistics_hosts = {{"video", ""}, {"music", " \t"}, {"qvr", "q.v"}};
  EXPECT_EQ(statistics_endpoint(settings, "video"), std::nullopt);
  EXPECT_EQ(statistics_endpoint(settings, "music"), std::nullopt);
  EXPECT_EQ(statistics_endpoint(settings, "qvr"), "https://q.v/statistic/installer/report");
  for (const char* host : {"", " ", "\t\n"}) {
    EXPECT_FALSE(is_send_host(host)) << host;
  }
  EXPECT_TRUE(is_send_host("127.0.0.1:8443"));
}

// Redaction runs on each value before JSON escaping: a home folder holding a quote or a
// backslash would otherwise reach the body escaped, where no rule finds it.
TEST(Statistics, BodyIsRedactedValueByValue) {
  const PersonalNames names{{"/home/al\"i\\ce"}, {"alice"}, {"alice-laptop"}};
  const std::string body =
      statistics_body("error", "com.tamrisk.clipway", "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b",
                      "cannot read /home/al\"i\\ce/x.7z on alice-laptop from 10.2.3.4 "
                      "(https://u:pw@h.example/f?token=t0k)",
                      names);
  EXPECT_EQ(body, R"({"type":"error","app":"com.tamrisk.clipway",)"
                  R"("device":"0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b","platform":"mac",)"
                  R"j("detail":"cannot read ~/x.7z on <host> from <ip> (https://h.example/f)"})j");
  // The page's values are redacted too, the installer's own words are not.
  EXPECT_EQ(statistics_body("startup", "alice@corp.example", "alice", "", names),
            R"({"type":"startup","app":"<email>","device":"<user>","platform":"mac",)"
            R"("detail":""})");
}

TEST(ErrorReportBody, MultipartBytesAreExact) {
  const std::vector<FormPart> form = {
      {"a", "1", "", ""}, {"f", std::string("G\0Z", 3), "x.zip", ""}, {"t", "v", "", "text/plain"}};
  EXPECT_EQ(multipart_body(form, "BND"),
            "--BND\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
            "--BND\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.zip\""
            "\r\n\r\nG\0Z\r\n"
            "--BND\r\nContent-Disposition: form-data; name=\"t\"\r\n"
            "Content-Type: text/plain\r\n\r\nv\r\n"
            "--BND--\r\n"s);
}

TEST(ErrorReportBody, Sha256IsTheStandardDigest) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The parts of a body as the receiver splits them at the boundary its Content-Type names.
std::vector<std::string> split_parts(const ErrorReport& report) {
  const std::string marker = "boundary=";
  const std::string boundary =
      "--" + report.content_type.substr(report.content_type.find(marker) + marker.size());
  std::vector<std::string> parts;
  std::size_t at = report.body.find(boundary);
  while (at != std::string::npos) {
    const std::size_t start = at + boundary.size();
    if (report.body.compare(start, 2, "--") == 0) {
      EXPECT_EQ(report.body.substr(start), "--\r\n");
      break;
    }
    const std::size_t next = report.body.find("\r\n" + boundary, start);
    if (next == std::string::npos) {
      ADD_FAILURE() << "an unterminated part";
      break;
    }
    parts.push_back(report.body.substr(start + 2, next - start - 2));
    at = next + 2;
  }
  return parts;
}

TEST(ErrorReportBody, TheLogIsRedactedBeforeCompressionAndTheHashCoversTheBody) {
  Settings settings = product_settings();
  settings.placeholder_email = "installer@tamrisk.example";
  const PersonalNames names{{"/home/alice"}, {"alice"}, {"alice-laptop"}};
  const std::string guid = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
  const std::string log =
      "[2027-01-04][08:00:00][INFO][kestrel::report] log path is \"/home/alice/Library/Logs/"
      "com.tamrisk.clipway.installer/Tamrisk Clipway Installer.log\"\n"
      "[2027-01-04][08:00:00][INFO][kestrel::parser] start get feed info from "
      "https://dl.example/latest-mac.yml?token=s3cr3t\n"
      "[2027-01-04][08:00:01][INFO][kestrel] use https proxy: http://alice:pr0xy@10.9.8.7:3128\n"
      "[2027-01-04][08:00:02][ERROR][kestrel] failed to install app: mail helpdesk@corp.example "
      "from alice-laptop\n";
  auto report = build_error_report(settings, "com.tamrisk.clipway", "Tamrisk Clipway", "1.1.6",
                                   guid, log, names);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->guid, guid);
  EXPECT_EQ(report->log_text, redact_outbound(log, names));
  for (const char* secret : {"/home/alice", "s3cr3t", "pr0xy", "10.9.8.7", "helpdesk@", "laptop"}) {
    EXPECT_EQ(report->log_text.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(report->sha256, sha256_hex(report->body));
  ASSERT_TRUE(report->content_type.starts_with("multipart/form-data; boundary="));

  const auto parts = split_parts(*report);
  ASSERT_EQ(parts.size(), 9u);
  const std::vector<std::string> texts = {"com.tamrisk.clipway.installer",
                                          "Tamrisk Clipway",
                                          "1.1.6",
                                          "installer@tamrisk.example",
                                          "9999",
                                          "mac",
                                          guid,
                                          "00:00:00:00:00:00"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_TRUE(parts[i].ends_with("\r\n\r\n" + texts[i])) << parts[i];
  }
  const std::string head =
      "Content-Disposition: form-data; name=\"upload1\"; filename=\"" + guid + "-mac.zip\"\r\n\r\n";
  ASSERT_TRUE(parts[8].starts_with(head)) << parts[8].substr(0, 120);
  EXPECT_EQ(gunzip(parts[8].substr(head.size())), report->log_text);
}

// A part that happens to hold the boundary the guid gives would cut the form short at the
// receiver: the boundary grows until no part holds it.
TEST(ErrorReportBody, TheBoundaryOccursInNoPart) {
  const std::string guid = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
  const std::string clash = "------------------------kestrel0f8e2a4c1b3d4e5f8a9b0c1d2e3f4a5b";
  auto report = build_error_report(product_settings(), "com.tamrisk.clipway", clash + "x" + clash,
                                   "1.1.6", guid, clash, PersonalNames{});
  ASSERT_TRUE(report.has_value());
  const auto parts = split_parts(*report);
  ASSERT_EQ(parts.size(), 9u);
  EXPECT_TRUE(parts[1].ends_with("\r\n\r\n" + clash + "x" + clash));
}

// This machine's own names: the home folder and its last name, whatever HOME says.
TEST(Outbound, TheHomeAndItsNameAreThisMachines) {
  test::TempDir dir;
  const std::string home = (dir / "qzhome-user").string();
  test::ScopedEnv home_env("HOME", home);
  test::ScopedEnv user_env("USER", "qzenv-user");
  EXPECT_EQ(outbound_text("log path is \"" + home + "/Library/Logs/x.log\""),
            "log path is \"~/Library/Logs/x.log\"");
  EXPECT_EQ(outbound_text("/Users/qzhome-user and qzenv-user"), "/Users/<user> and <user>");
}

}  // namespace
}  // namespace kestrel
