// kestrel-feed show, run as the release engineers run it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "feed/signature.h"
#include "support/feed_tool.h"
#include "support/test_servers.h"

namespace kestrel {
namespace {

using test::NginxServer;
using test::run_feed_tool;
using test::TempDir;

// Runs the feed tool with whole argument lists and checks the exit code, standard output and
// standard error that come back. The feeds are first written to a temporary folder, then read
// through a local nginx or straight from disk, and the printed JSON is parsed again for the
// checks. This shared feed uses relative addresses and lists no installer component, so show has
// to complete both.
const std::string kFeed =
    "version: 7.0\nfiles:\n  - {url: App-7.0.zip, sha512: S, size: 9}\n"
    "componments:\n  - {role: helper, version: '1', url: c/helper.7z, md5: M, size: 3}\n";

TEST(KestrelFeedShow, PrintsTheCompletedFeedOfAnAddress) {
  TempDir dir("kestrel-feed-tool");
  dir.write("www/config/latest-mac.yml", kFeed);
  NginxServer nginx({.root = dir / "www"});
  ASSERT_TRUE(nginx.ok());
  // With --verbose the installer's log lines are on standard error as well as in the log.
  auto r = run_feed_tool({"show", nginx.http_url("/config/latest-mac.yml"), "--verbose"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // ordered_json keeps the keys as printed. Plain json would sort them, and the order check below
  // would see componments first.
  auto j = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(j["version"], "7.0");
  EXPECT_EQ(j["files"][0]["url"], nginx.http_url("/config/App-7.0.zip"));
  // Relative addresses resolve against the folder of the feed, so c/helper.7z under
  // /config/latest-mac.yml becomes /config/c/helper.7z.
  EXPECT_EQ(j["componments"][0]["url"], nginx.http_url("/config/c/helper.7z"));
  // The installer entry is derived from the files list and follows the listed helper, hence index
  // 1. Its md5 field carries the file's sha512 value, S.
  EXPECT_EQ(j["componments"][1]["role"], "installer");
  EXPECT_EQ(j["componments"][1]["md5"], "S");
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items())
    keys.push_back(k);
  // The comparison is exact, so an unsigned feed must not print a signature key either.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "files", "componments"}));
  // They go to standard error, never into the JSON.
  EXPECT_NE(r.err.find("start get feed info from"), std::string::npos);
}

TEST(KestrelFeedShow, PrintsTheCompletedFeedOfALocalFile) {
  TempDir dir("kestrel-feed-tool");
  const auto path = dir.write(
      "offline/latest-mac.yml",
      "version: 1\nfiles: [{url: 'https://h/App.zip', sha512: S, size: 1}]\n"
      "componments: [{role: r, version: '1', url: 'https://any/dir/part.7z', md5: M, size: 2}]\n");
  auto r = run_feed_tool({"show", path.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["componments"][0]["url"], (dir / "offline" / "part.7z").string());
  EXPECT_EQ(j["componments"][1]["url"], (dir / "offline" / "App.zip").string());
}

// The signer and the expiry are what a release engineer checks first; far dates print as signed.
TEST(KestrelFeedShow, SignedFeedShowsItsKeyIdAndExpiry) {
  TempDir dir("kestrel-feed-tool");
  auto key = SigningKey::generate().value();
  dir.write("www/latest-mac.yml", kFeed);
  // A 64-bit count of nanoseconds since 1970 ends in the year 2262, so this date fails if any step
  // between parsing and printing narrows to that range.
  const auto expires = parse_expiry("9999-12-31T23:59:59Z").value();
  dir.write("www/latest-mac.yml.sig", sign_feed(kFeed, key, expires).value());
  dir.write("offline/latest-mac.yml",
            "version: 7.0\nfiles:\n  - {url: 'https://h/App.zip', sha512: S, size: 9}\n"
            "componments: []\n");
  // The signature is made over the bytes read back from the file, so it matches exactly what show
  // will read there.
  dir.write("offline/latest-mac.yml.sig",
            sign_feed(test::read_file(dir / "offline/latest-mac.yml"), key, expires).value());
  NginxServer nginx({.root = dir / "www"});
  ASSERT_TRUE(nginx.ok());
  for (const std::string& where :
       {nginx.http_url("/latest-mac.yml"), (dir / "offline/latest-mac.yml").string()}) {
    SCOPED_TRACE(where);
    auto r = run_feed_tool({"show", where});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto j = nlohmann::ordered_json::parse(r.out);
    EXPECT_EQ(j["signature"]["keyId"], key.public_key().id);
    EXPECT_EQ(j["signature"]["expires"], "9999-12-31T23:59:59Z");
    // This build has no keys: the signature was read, not verified.
    EXPECT_EQ(j["signature"]["verified"], false);
  }
}

TEST(KestrelFeedShow, ErrorsGoToStandardErrorWithExitCodeOne) {
  TempDir dir("kestrel-feed-tool");
  dir.write("www/bad.yml", "version: 1\nversion: 2\nfiles: []\ncomponments: []\n");
  dir.write("www/ok.yml", kFeed);
  NginxServer nginx({.root = dir / "www"});
  ASSERT_TRUE(nginx.ok());
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  };
  // A known verb that fails exits with 1, an unknown verb with 2. The last argument labels a
  // failed check, so args must not be empty.
  for (const auto& c : std::vector<Case>{
           {{"show", nginx.http_url("/bad.yml")}, 1, "duplicate key \"version\" at line 2"},
           {{"show", (dir / "missing.yml").string()}, 1, "missing.yml"},
           // The tool trusts only the system store, as the installer does.
           {{"show", nginx.https_url("/ok.yml")}, 1, "get yml info failure"},
           {{"show"}, 1, "needs a feed address"},
           {{"show", "a", "b"}, 1, "one feed address"},
           {{"frobnicate"}, 2, "unknown verb"},
       }) {
    auto r = run_feed_tool(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args.back();
    // Standard output stays empty on failure, so a caller that pipes the JSON never receives part
    // of a document.
    EXPECT_EQ(r.out, "") << c.args.back();
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// Every verb that takes one operand refuses, before it reads or writes anything, an option it
// does not know and a second operand, wherever they stand.
TEST(KestrelFeedVerbs, AnUnknownOptionOrASecondOperandIsRefused) {
  // args needs at least two entries, because the trace label reads args[1].
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"check", "--bogus"}, "unknown option --bogus"},
      {{"check", "a.yml", "b.yml"}, "check takes one feed address or file"},
      {{"make", "dir", "--bogus"}, "unknown option --bogus"},
      {{"make", "a", "b"}, "make takes one folder"},
      {{"product", "--bogus", "p.json"}, "unknown option --bogus"},
      {{"product", "a", "b"}, "product takes one product file or folder"},
      {{"show", "--bogus"}, "unknown option --bogus"},
      {{"show", "a.yml", "b.yml"}, "show takes one feed address or file"},
      {{"sign", "--bogus"}, "unknown option --bogus"},
      {{"sign", "a.yml", "b.yml", "--key", "k.pem"}, "sign takes one feed file"},
      {{"verify", "--bogus"}, "unknown option --bogus"},
      {{"verify", "a.yml", "b.yml"}, "verify takes one feed file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const auto r = run_feed_tool(c.args);
    EXPECT_EQ(r.exit_code, 1);
    // The whole text is compared, not searched. A second message, such as one about opening a.yml,
    // which this test does not create, would fail the case.
    EXPECT_EQ(r.err, "kestrel-feed: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(KestrelFeedShow, HelpDocumentsTheVerb) {
  TempDir dir("kestrel-feed-tool");
  // Help that was asked for is a success: it goes to standard output with exit code 0.
  auto r = run_feed_tool({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("show <feed address or local file>"), std::string::npos);
  r = run_feed_tool({"show", "--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("--fallback URL"), std::string::npos);
}

}  // namespace
}  // namespace kestrel
