// Statistics and error reports against a loopback HTTPS receiver that records what it gets,
// including one that accepts the connection and never answers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "report/bug_report.h"
#include "report/outbound.h"
#include "report/statistics.h"
#include "support/gzip.h"
#include "support/test_servers.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FaultServer;
using test::FaultServerOptions;
using test::gunzip;
using test::LogCapture;
using test::RecordedRequest;

// The product's app id, without a suffix. The tests below expect the reporting code to add
// ".installer" to it in the configuration query, in the upload's app_id field and in the log
// folder's name.
constexpr std::string_view kAppId = "com.tamrisk.clipway";
constexpr std::string_view kName = "Tamrisk Clipway";

// One part of the form. The two header fields hold only the value after the colon and space, and
// stay empty when the part lacks that header.
struct Part {
  std::string disposition;
  std::string content_type;
  std::string body;
};

// Splits a multipart/form-data body by the boundary named in its Content-Type.
std::vector<Part> parse_multipart(const RecordedRequest& request) {
  std::vector<Part> parts;
  auto type = request.header("Content-Type").value_or("");
  auto at = type.find("boundary=");
  if (at == std::string::npos) {
    ADD_FAILURE() << "no boundary in " << type;
    return parts;
  }
  // "boundary=" is 9 characters long. All the text after it is taken as the boundary, so it has to
  // be the last parameter and unquoted. In the body each boundary is preceded by two dashes.
  const std::string delimiter = "--" + type.substr(at + 9);
  std::size_t pos = request.body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    // Two more dashes straight after a delimiter mark the end of the form.
    if (request.body.compare(pos, 2, "--") == 0) {
      break;
    }
    pos += 2;  // CRLF
    const std::size_t head_end = request.body.find("\r\n\r\n", pos);
    // The CRLF before a delimiter belongs to the delimiter and not to the part, so it is included
    // in the search and kept out of the body.
    const std::size_t next = request.body.find("\r\n" + delimiter, head_end);
    Part part;
    std::string head = request.body.substr(pos, head_end - pos);
    for (std::size_t line = 0; line < head.size();) {
      std::size_t end = head.find("\r\n", line);
      // The last header line has no CRLF of its own inside head, because head stops where the
      // blank line begins.
      if (end == std::string::npos) {
        end = head.size();
      }
      std::string h = head.substr(line, end - line);
      // rfind with position 0 is a prefix test. "Content-Disposition: " is 21 characters and
      // "Content-Type: " is 14, which are the substr offsets. The match is case-sensitive.
      if (h.rfind("Content-Disposition: ", 0) == 0) {
        part.disposition = h.substr(21);
      } else if (h.rfind("Content-Type: ", 0) == 0) {
        part.content_type = h.substr(14);
      }
      line = end + 2;
    }
    // The 4 skips the CRLF CRLF after the headers. With head_end 100 and next 150, the body is the
    // 46 bytes from 104 to 149.
    part.body = request.body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(part);
    // Moves from the CR to the delimiter itself, which is where the top of the loop expects pos to
    // be.
    pos = next + 2;
  }
  return parts;
}

// Gives each test product settings pointed at loopback and a HOME of its own, so the log that gets
// uploaded is one the test wrote. Receivers are made per test, because the routes differ.
class Reports : public ::testing::Test {
 protected:
  Settings settings_ = product_settings();

  void SetUp() override {
    // The receivers' certificate is signed by the throwaway CA, so the client can verify them only
    // with this file.
    settings_.ca_file = test::test_ca().ca_file.string();
    settings_.report_connect_timeout = 2s;
    settings_.report_total_timeout = 2s;
    settings_.placeholder_email = "nobody@example.invalid";
  }

  // A receiver on loopback HTTPS with these routes.
  std::unique_ptr<FaultServer> receiver(nlohmann::json routes) {
    FaultServerOptions options;
    options.https = true;
    options.routes = std::move(routes);
    auto server = std::make_unique<FaultServer>(options);
    // EXPECT and not ASSERT, since a fatal assertion can only be used in a function returning
    // void.
    EXPECT_TRUE(server->ok());
    return server;
  }

  // Order matters for the next three members: the folder must exist before HOME names it, and on
  // destruction HOME is put back before the folder is removed.
  test::TempDir home_{"kestrel-home"};
  test::ScopedEnv home_env_{"HOME", home_.path().string()};
  fs::path log_file_ = home_ /
                       "Library/Logs/com.tamrisk.clipway.installer/Tamrisk Clipway "
                       "Installer.log";
};

TEST_F(Reports, StatisticsRecordIsPostedToTheBusinessEndpoint) {
  auto server = receiver({{"/statistic/installer/report", {{"status", 200}, {"body", "ok"}}}});
  // Only "video" leads to the receiver. A record sent to the "music" address would be missing from
  // the count below.
  settings_.statistics_hosts = {{"video", server->host()}, {"music", "127.0.0.1:9"}};
  post_state_to_worker(settings_, "error", "com.tamrisk.clipway", "D3V1CE", "video",
                       "exec 7z error");
  post_state_to_worker(settings_, "startup", "com.tamrisk.clipway", "", "video", "");

  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/statistic/installer/report");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // Compared as text and not as parsed JSON, so the key order counts too. The platform value is
  // not passed in by the caller.
  EXPECT_EQ(requests[0].body,
            R"({"type":"error","app":"com.tamrisk.clipway","device":"D3V1CE","platform":"mac",)"
            R"("detail":"exec 7z error"})");
  EXPECT_EQ(requests[1].body,
            R"({"type":"startup","app":"com.tamrisk.clipway","device":"","platform":"mac",)"
            R"("detail":""})");
}

TEST_F(Reports, UnknownBusinessWarnsAndSendsNothing) {
  auto server = receiver({});
  settings_.statistics_hosts = {{"video", server->host()}};
  LogCapture log;
  // "Video" differs from the configured "video" only in case, so this also shows that the lookup
  // is case-sensitive.
  post_state_to_worker(settings_, "startup", "a", "d", "Video", "");
  EXPECT_TRUE(log.contains("[WARN][kestrel] Unknown business type: Video"));
  EXPECT_TRUE(server->requests().empty());
}

// Receivers that accept the request and never answer: every call comes back by itself after the
// total timeout (the routes stall for far longer than the test's own limit).
TEST_F(Reports, SilentReceiversCannotHoldTheCallerUp) {
  settings_.report_total_timeout = 700ms;
  auto server = receiver({{"/*", {{"stall_before_headers", 600}}}});
  settings_.statistics_hosts = {{"video", server->host()}};
  settings_.bug_report_host = server->host();
  test::write_file(log_file_, "log\n");

  // Returning at all is what is asserted (a hang ends the test at its ctest timeout); each call
  // also got as far as its request and gave up on the answer.
  LogCapture log;
  post_state_to_worker(settings_, "startup", "a", "d", "video", "");
  auto slot = std::make_shared<ReportAddress>();
  fetch_bug_report_address(settings_, std::string(kAppId), "1.1.6", slot);
  report_error_to_server(settings_, server->url("/upload"), kAppId, kName, "1.1.6");

  EXPECT_TRUE(slot->address.empty());
  EXPECT_TRUE(log.contains("[INFO][kestrel::report] Failed to get bug report config"));
  EXPECT_FALSE(log.contains("report data sent successfully!"));
  EXPECT_EQ(server->requests().size(), 3u);
}

// The upload after a failure is cut as the statistics are, whatever the report's own timeouts
// allow: here they would wait an hour, so only the cut can bring the call back (a hang ends the
// test at its ctest timeout). Whether the receiver read the request before the cut depends on
// the machine's load, so only the caller's side is asserted.
TEST_F(Reports, TheUploadAfterAFailureIsCutWhateverItsTimeouts) {
  settings_.report_connect_timeout = 1h;
  settings_.report_total_timeout = 1h;
  settings_.report_upload_cut = 500ms;
  auto server = receiver({{"/upload", {{"stall_before_headers", 3600}}}});
  test::write_file(log_file_, "log\n");
  ReportAddress slot;
  slot.address = server->url("/upload");

  LogCapture log;
  EXPECT_TRUE(report_failure(settings_, slot, kAppId, kName, "1.1.6"));

  EXPECT_FALSE(log.contains("report data sent successfully!"));
  EXPECT_TRUE(log.contains(
      "[INFO][kestrel::report] the error report was not sent within 500 ms; the run ends without "
      "it"))
      << log.text();
  // What was built for the upload stays for the error's Details.
  EXPECT_TRUE(slot.last_report.has_value());
}

TEST_F(Reports, ConfigurationFillsTheSlot) {
  auto server = receiver({{"/bugreport/BugReport.php",
                           {{"body", R"({"version":"9","server_url":"https://up.example/u"})"}}}});
  settings_.bug_report_host = server->host();
  auto slot = std::make_shared<ReportAddress>();
  LogCapture log;
  // Joining before the slot is read means the task has finished writing, so the address can be
  // read below without taking the slot's mutex.
  spawn_bug_report_address_fetch(settings_, std::string(kAppId), "1.1.6", slot).join();
  EXPECT_EQ(slot->address, "https://up.example/u");
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // Matched byte for byte, including the spelling of the keys and their order. The id is kAppId
  // with ".installer" added.
  EXPECT_EQ(requests[0].query,
            "appIdentifier=com.tamrisk.clipway.installer&versionNubmer=1.1.6&reqType=getconfig");
  const std::string text = log.text();
  EXPECT_NE(text.find("[INFO][kestrel::report] start get bug report config, "
                      "com.tamrisk.clipway.installer, 1.1.6"),
            std::string::npos);
  EXPECT_NE(text.find("[INFO][kestrel] get report url: https://up.example/u"), std::string::npos);
  EXPECT_NE(text.find("[INFO][kestrel] success get bug report config"), std::string::npos);
}

TEST_F(Reports, ConfigurationFailuresLeaveTheSlotEmpty) {
  // Two kinds of failure with one expected outcome: a good answer that lacks server_url, and an
  // error status whose body is not JSON.
  for (const nlohmann::json& route : {
           nlohmann::json{{"body", R"({"version":"9"})"}},
           nlohmann::json{{"status", 500}, {"body", "<html>oops</html>"}},
       }) {
    SCOPED_TRACE(route.dump());
    auto server = receiver({{"/bugreport/BugReport.php", route}});
    settings_.bug_report_host = server->host();
    auto slot = std::make_shared<ReportAddress>();
    LogCapture log;
    fetch_bug_report_address(settings_, std::string(kAppId), "1.1.6", slot);
    EXPECT_TRUE(slot->address.empty());
    EXPECT_TRUE(log.contains("[INFO][kestrel::report] Failed to get bug report config"));
    // An empty address makes report_failure return false, so a failed fetch also means no upload
    // later on.
    EXPECT_FALSE(report_failure(settings_, *slot, kAppId, kName, "1.1.6"));
  }
}

TEST_F(Reports, UploadIsAMultipartFormWithTheGzippedLog) {
  auto server = receiver({{"/upload", {{"body", "thanks"}}}});
  const std::string log_text = "[2026-12-16][00:00:00][ERROR][kestrel] failed to install app: x\n";
  test::write_file(log_file_, log_text);
  ReportAddress slot;
  slot.address = server->url("/upload");
  LogCapture log;  // a file of its own: the uploaded log stays as written above
  ASSERT_TRUE(report_failure(settings_, slot, kAppId, kName, "1.1.6"));
  // A second upload of the same log, made only to compare the two guids at the end.
  ASSERT_TRUE(report_failure(settings_, slot, kAppId, kName, "1.1.6"));

  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::string> guids;
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    auto parts = parse_multipart(request);
    // Fatal on a mismatch, because the checks below index parts up to 8: six fixed fields, the
    // guid, one more value, then the file.
    ASSERT_EQ(parts.size(), 9u);
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"app_id", "com.tamrisk.clipway.installer"},
        {"app_detail_name", "Tamrisk Clipway"},
        {"app_version", "1.1.6"},
        {"email", "nobody@example.invalid"},
        {"error_code", "9999"},
        {"os_type", "mac"},
    };
    for (std::size_t i = 0; i < fields.size(); ++i) {
      EXPECT_EQ(parts[i].disposition, "form-data; name=\"" + fields[i].first + "\"");
      EXPECT_EQ(parts[i].body, fields[i].second);
    }
    const std::string guid = parts[6].body;
    EXPECT_EQ(parts[6].disposition, "form-data; name=\"guid\"");
    EXPECT_EQ(guid.size(), 36u);
    // A UUID is written as 8-4-4-4-12 digits, 36 characters with the dashes. Index 14 (8 + 1 + 4 +
    // 1) is the version digit, and 4 stands for a random UUID.
    EXPECT_EQ(guid[14], '4');
    EXPECT_EQ(parts[7].body, "00:00:00:00:00:00");
    // The file name is built from the guid of the same form, which ties the attachment to its
    // fields.
    EXPECT_EQ(parts[8].disposition,
              "form-data; name=\"upload1\"; filename=\"" + guid + "-mac.zip\"");
    // The fixed 10-byte gzip header: signature, deflate, no flags, zero time, then the Unix system
    // code. With no flags there is no stored file name. The explicit length is needed because the
    // literal contains NULs: without it the string would end after three bytes.
    EXPECT_EQ(parts[8].body.substr(0, 10),
              std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10));
    EXPECT_EQ(gunzip(parts[8].body), log_text);
    guids.push_back(guid);
  }
  EXPECT_NE(guids[0], guids[1]);
  const std::string text = log.text();
  EXPECT_NE(text.find("[INFO][kestrel] report error to " + server->url("/upload")),
            std::string::npos);
  EXPECT_NE(text.find("[INFO][kestrel::report] log path is \"" + log_file_.string() + "\""),
            std::string::npos);
  EXPECT_NE(text.find("[INFO][kestrel::report] report data sent successfully!"), std::string::npos);
}

// The log names the home folder and the machine: it is only uploaded over https, and the address
// it goes to is logged without credentials.
TEST_F(Reports, UploadOnlyOverHttps) {
  auto config =
      receiver({{"/bugreport/BugReport.php",
                 {{"body", R"({"version":"9","server_url":"http://u:pw@up.example/u"})"}}}});
  settings_.bug_report_host = config->host();
  auto slot = std::make_shared<ReportAddress>();
  LogCapture log;
  fetch_bug_report_address(settings_, std::string(kAppId), "1.1.6", slot);
  // The address is turned down while the configuration is read, so later code sees an empty slot,
  // as after a failed fetch.
  EXPECT_TRUE(slot->address.empty());
  EXPECT_TRUE(
      log.contains("[WARN][kestrel::report] bug report address http://up.example/u is not "
                   "https: no report will be uploaded"))
      << log.text();
  EXPECT_FALSE(log.contains("u:pw")) << log.text();

  // The second barrier: the upload function is called directly with a plain http address,
  // bypassing the slot. The receiver works and the log file exists, so the scheme is what holds
  // the upload back.
  FaultServer plain({.routes = {{"/upload", {{"body", "thanks"}}}}});
  ASSERT_TRUE(plain.ok());
  test::write_file(log_file_, "log\n");
  report_error_to_server(settings_, plain.url("/upload"), kAppId, kName, "1.1.6");
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_TRUE(log.contains("no report uploaded"));
}

TEST_F(Reports, RejectedUploadLogsItsStatusOnce) {
  auto server = receiver({{"/upload", {{"status", 503}, {"body", "busy"}}}});
  test::write_file(log_file_, "log\n");
  LogCapture log;
  report_error_to_server(settings_, server->url("/upload"), kAppId, kName, "1.1.6");
  EXPECT_TRUE(log.contains("[INFO][kestrel::report] Failed to send form data: 503"));
  // A 503 is logged and then dropped. One request shows that there is no retry.
  EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(Reports, NoUploadWithoutLogFileAddressOrFreeLock) {
  auto server = receiver({{"/upload", {{"body", "thanks"}}}});
  ReportAddress slot;
  slot.address = server->url("/upload");
  report_error_to_server(settings_, slot.address, kAppId, kName, "1.1.6");  // no log file yet
  test::write_file(log_file_, "log\n");
  {
    std::lock_guard held(slot.mutex);  // the configuration task is writing at this instant
    // Runs on a second thread because a thread must not try a plain mutex it already holds.
    // report_failure has to give up at once and return false: if it waited for the lock, the join
    // would never return, as the lock is released only after it.
    std::thread failure_path(
        [&] { EXPECT_FALSE(report_failure(settings_, slot, kAppId, kName, "1.1.6")); });
    failure_path.join();
  }
  ReportAddress empty;
  EXPECT_FALSE(report_failure(settings_, empty, kAppId, kName, "1.1.6"));
  // Covers all the attempts above: no log file, a busy slot and an empty address.
  EXPECT_TRUE(server->requests().empty());
}

// What the error's Details show is what the service receives: the body that arrives is the
// report kept in the slot, byte for byte, and hashes to the SHA-256 shown with it.
TEST_F(Reports, TheReceivedBodyIsThePreviewedReport) {
  auto server = receiver({{"/upload", {{"body", "thanks"}}}});
  const std::string secret_line =
      "[2027-01-04][08:00:00][INFO][kestrel::parser] start get feed "
      "info from https://dl.example/latest-mac.yml?token=s3cr3t-t0k\n"
      "[2027-01-04][08:00:01][ERROR][kestrel] failed to install app: " +
      home_.path().string() + "/x.7z is damaged\n";
  test::write_file(log_file_, secret_line);
  ReportAddress slot;
  slot.address = server->url("/upload");
  ASSERT_TRUE(report_failure(settings_, slot, kAppId, kName, "1.1.6"));
  ASSERT_TRUE(slot.last_report.has_value());
  const ErrorReport& shown = *slot.last_report;

  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body.size(), shown.body.size());
  EXPECT_TRUE(requests[0].body == shown.body);
  EXPECT_EQ(sha256_hex(requests[0].body), shown.sha256);
  EXPECT_EQ(requests[0].header("Content-Type"), shown.content_type);

  auto parts = parse_multipart(requests[0]);
  ASSERT_EQ(parts.size(), 9u);
  EXPECT_EQ(parts[6].body, shown.guid);
  EXPECT_EQ(parts[8].content_type, "");
  const std::string uploaded = gunzip(parts[8].body);
  EXPECT_EQ(uploaded, shown.log_text);
  EXPECT_EQ(uploaded.find("s3cr3t"), std::string::npos) << uploaded;
  EXPECT_EQ(uploaded.find(home_.path().string()), std::string::npos) << uploaded;
  EXPECT_NE(uploaded.find("failed to install app: ~/x.7z is damaged"), std::string::npos)
      << uploaded;
}

// With the product's hosts left empty nothing is sent: every request would have to pass the
// proxy below, which records each one (a request to a bare name such as "statistic" included),
// and it sees none. The same calls with hosts set go through it, so the proxy would have seen
// them.
TEST_F(Reports, EmptyHostsMakeNoConnection) {
  test::FaultServer proxy;
  ASSERT_TRUE(proxy.ok());
  test::ScopedEnv https_proxy("HTTPS_PROXY", proxy.proxy_url());
  test::ScopedEnv http_proxy("HTTP_PROXY", std::nullopt);
  test::ScopedEnv http_proxy_lower("http_proxy", std::nullopt);
  test::ScopedEnv https_proxy_lower("https_proxy", std::nullopt);
  test::ScopedEnv no_proxy("NO_PROXY", std::nullopt);
  test::ScopedEnv no_proxy_lower("no_proxy", std::nullopt);
  test::write_file(log_file_, "log\n");

  auto send_everything = [this] {
    post_state_to_worker(settings_, "error", "com.tamrisk.clipway", "d", "video", "x");
    auto slot = std::make_shared<ReportAddress>();
    fetch_bug_report_address(settings_, std::string(kAppId), "1.1.6", slot);
    EXPECT_FALSE(get_bug_report_config(settings_, kAppId, "1.1.6").has_value());
    EXPECT_FALSE(report_failure(settings_, *slot, kAppId, kName, "1.1.6"));
    // An upload address without a host is refused, not read as the host "upload".
    report_error_to_server(settings_, "https:///upload", kAppId, kName, "1.1.6");
  };

  settings_.statistics_hosts = {{"video", ""}};
  settings_.bug_report_host = "";
  {
    LogCapture log;
    send_everything();
    EXPECT_TRUE(log.contains(
        "[INFO][kestrel::report] no bug report host is configured: error reports are off"));
    EXPECT_FALSE(log.contains("Unknown business type"));
  }
  settings_.statistics_hosts = {{"video", " "}};
  settings_.bug_report_host = "\t";
  send_everything();
  EXPECT_TRUE(proxy.requests().empty()) << proxy.requests().front().target;

  settings_.statistics_hosts = {{"video", "stats.example"}};
  settings_.bug_report_host = "bugs.example";
  send_everything();
  std::vector<std::string> targets;
  for (const auto& request : proxy.requests()) {
    targets.push_back(request.target);
  }
  // The configuration is asked for twice above (the task and the direct call).
  EXPECT_EQ(targets, (std::vector<std::string>{"stats.example:443", "bugs.example:443",
                                               "bugs.example:443"}));
}

}  // namespace
}  // namespace kestrel
