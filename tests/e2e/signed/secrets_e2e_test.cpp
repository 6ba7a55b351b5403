// The real installer given a feed address with a password, a feed whose files are named relative
// to it, and a component that fails: the password must appear in no byte the run writes or sends
// (its log, its terminal, the statistics posts and the uploaded log), whichever call site wrote
// the line.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.h"

namespace kestrel::e2e {
namespace {

using test::TempDir;

// Every gzip stream found in `bytes` (the uploaded log inside its multipart form), inflated.
std::string inflated_gzip_streams(const std::string& bytes) {
  std::string out;
  for (auto at = bytes.find("\x1f\x8b\x08"); at != std::string::npos;
       at = bytes.find("\x1f\x8b\x08", at + 1)) {
    out += gunzip_prefix(std::string_view(bytes).substr(at)).text;
  }
  return out;
}

class Secrets : public IsolatedRun {};

TEST_F(Secrets, AFeedPasswordReachesNoLogTerminalPostOrUpload) {
  TempDir feed_dir("kestrel-secret-feed");
  {
    TempDir work("kestrel-secret-src");
    make_app_bundle(work / "app");
    // Large enough at the rate below that the bug-report configuration has arrived when the run
    // fails, so the log is uploaded.
    pad_app_bundle(work / "app", 400 * 1024, 42);
    make_7z(work / "app", feed_dir / "Tamrisk-Clipway-1.3.0.app.7z");
    test::write_file(work / "ff/ffmpeg/bin/ffmpeg", "#!/bin/sh\necho ffmpeg\n");
    make_7z(work / "ff", feed_dir / "httpffmpeg-6.1.7z");
    test::write_file(feed_dir / "http-missing-1.0.7z", "removed after the feed was written");
  }
  // Relative addresses, two of them beginning with "http": each resolves against the feed's
  // address, password included.
  write_feed(feed_dir.path(), "1.3.0", "Tamrisk-Clipway-1.3.0.app.7z",
             {{"ffmpeg", "6.1", "httpffmpeg-6.1.7z"}, {"missing", "1.0", "http-missing-1.0.7z"}},
             "");
  fs::remove(feed_dir / "http-missing-1.0.7z");
  test::NginxServer nginx({.root = feed_dir.path(), .limit_rate = "100k"});
  ASSERT_TRUE(nginx.ok());
  TempDir home("kestrel-secret-home");
  const std::string feed_url =
      "https://alice:s3cr%2Fet@127.0.0.1:" + std::to_string(nginx.https_port()) + "/latest-mac.yml";

  const RunResult run = run_kestrel(home.path(), {"--silent", "--debug", "--feed-url", feed_url});
  EXPECT_EQ(run.code, 3) << run.err << run.out;
  const std::string log = test::read_file(log_file(home.path()));
  // The run got as far as resolving and fetching the relative addresses.
  EXPECT_TRUE(contains(
      log, "url: https://127.0.0.1:" + std::to_string(nginx.https_port()) + "/httpffmpeg-6.1.7z"))
      << log;
  EXPECT_TRUE(contains(log, "404")) << log;

  std::string posted;
  for (const auto& record : receiver().statistics()) {
    posted += record.dump() + "\n";
  }
  std::string uploaded;
  for (const auto& request : receiver().requests()) {
    posted += request.target + "\n" + request.body + "\n";
    for (const auto& [name, value] : request.headers) {
      posted += name + ": " + value + "\n";
    }
  }
  for (const auto& upload : receiver().uploads()) {
    uploaded += inflated_gzip_streams(upload.body);
  }
  EXPECT_FALSE(receiver().uploads().empty()) << log;
  EXPECT_TRUE(contains(uploaded, "start download component")) << uploaded;
  for (const char* secret : {"s3cr", "alice:"}) {
    SCOPED_TRACE(secret);
    EXPECT_FALSE(contains(log, secret)) << log;
    EXPECT_FALSE(contains(run.out, secret)) << run.out;
    EXPECT_FALSE(contains(run.err, secret)) << run.err;
    EXPECT_FALSE(contains(posted, secret)) << posted;
    EXPECT_FALSE(contains(uploaded, secret)) << uploaded;
  }
}

}  // namespace
}  // namespace kestrel::e2e
