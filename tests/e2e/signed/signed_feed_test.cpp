// The real installer against signed and tampered feeds: with the maker's keys configured, a feed
// is used only when its signature file names one of them, verifies and has not expired, and
// nothing is downloaded from a feed that fails.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.h"
#include "feed/signature.h"

namespace kestrel::e2e {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

SigningKey new_key() {
  auto key = SigningKey::generate();
  EXPECT_TRUE(key) << key.error().text();
  return std::move(*key);
}

std::string signature_for(const std::string& feed, const SigningKey& key,
                          std::chrono::system_clock::time_point expires) {
  auto text = sign_feed(feed, key, expires);
  EXPECT_TRUE(text) << text.error().text();
  return text ? *text : std::string();
}

// The same signature file with one bit of the signature itself flipped.
std::string with_flipped_signature(const std::string& signature_file) {
  auto parsed = parse_signature_file(signature_file);
  EXPECT_TRUE(parsed) << parsed.error().detail;
  FeedSignature changed = *parsed;
  changed.signature[10] ^= 0x01;
  return signature_file_text(changed);
}

// A small application and one support component, served by nginx.
struct SignedFeed {
  TempDir dir{"kestrel-signed-feed"};

  SignedFeed() {
    TempDir work("kestrel-signed-src");
    make_app_bundle(work / "app");
    make_7z(work / "app", dir / "Tamrisk-Clipway-1.3.0.app.7z");
    test::write_file(work / "ff/ffmpeg/bin/ffmpeg", "#!/bin/sh\necho ffmpeg\n");
    make_7z(work / "ff", dir / "ffmpeg-6.1.7z");
  }
  // A signed feed gives every file a SHA-512 (the components' in their "md5" field); with
  // `md5_only` the component keeps the MD5 that write_feed gives it.
  void write(const std::string& base_url, bool md5_only = false,
             const std::string& version = "1.3.0") {
    write_feed(dir.path(), version, "Tamrisk-Clipway-1.3.0.app.7z",
               {{"ffmpeg", "6.1", "ffmpeg-6.1.7z"}}, base_url);
    if (!md5_only) {
      std::string text = test::read_file(feed_file());
      const std::string md5 = md5_hex(dir / "ffmpeg-6.1.7z");
      text.replace(text.find(md5), md5.size(), sha512_base64(dir / "ffmpeg-6.1.7z"));
      test::write_file(feed_file(), text);
    }
  }
  // Signs the feed as it stands with `key`, valid for a month.
  void sign(const SigningKey& key) {
    test::write_file(dir / "latest-mac.yml.sig",
                     signature_for(test::read_file(feed_file()), key,
                                   std::chrono::system_clock::now() + 24h * 30));
  }
  fs::path feed_file() const { return dir / "latest-mac.yml"; }
};

enum class Tamper { none, feed_byte, signature_byte, no_signature_file };

struct Case {
  std::string name;
  int configured_keys;  // the first n of {A, B}
  int signer;           // 0: A, 1: B, 2: C (not configured anywhere)
  std::chrono::hours expires_in;
  Tamper tamper;
  bool installs;
  std::string detail;  // in standard error when the run fails
};

TEST(SignedFeed, OnlyFeedsSignedByAConfiguredKeyInstall) {
  if (auto problem = isolation_problem()) {
    GTEST_SKIP() << *problem;
  }
  const SigningKey keys[] = {new_key(), new_key(), new_key()};
  const std::vector<Case> cases = {
      {"valid", 1, 0, 24h * 30, Tamper::none, true, ""},
      {"signed by the second of two keys", 2, 1, 24h * 30, Tamper::none, true, ""},
      {"no keys configured, no signature", 0, 0, 24h, Tamper::no_signature_file, true, ""},
      {"one byte of the feed changed", 1, 0, 24h * 30, Tamper::feed_byte, false,
       "signature invalid"},
      {"one bit of the signature changed", 1, 0, 24h * 30, Tamper::signature_byte, false,
       "signature invalid"},
      {"unknown key", 1, 2, 24h * 30, Tamper::none, false, "signed by unknown key"},
      {"expired", 1, 0, -24h, Tamper::none, false, "signature expired on"},
      {"missing signature file", 2, 0, 24h, Tamper::no_signature_file, false, "signature missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignedFeed feed;
    test::NginxServer nginx({.root = feed.dir.path()});
    ASSERT_TRUE(nginx.ok());
    feed.write(nginx.https_url("/"));
    std::string feed_text = test::read_file(feed.feed_file());
    const std::string signature =
        signature_for(feed_text, keys[c.signer], std::chrono::system_clock::now() + c.expires_in);
    if (c.tamper != Tamper::no_signature_file) {
      test::write_file(feed.dir / "latest-mac.yml.sig", c.tamper == Tamper::signature_byte
                                                            ? with_flipped_signature(signature)
                                                            : signature);
    }
    if (c.tamper == Tamper::feed_byte) {
      feed_text[feed_text.find("1.3.0")] = '2';
      test::write_file(feed.feed_file(), feed_text);
    }
    Receiver receiver;
    ASSERT_TRUE(receiver.ok());
    TempDir home("kestrel-signed-home");
    std::string configured;
    for (int k = 0; k < c.configured_keys; ++k) {
      configured += feed_key_base64(keys[k].public_key()) + "\n";
    }
    test::write_file(home / ".kestrel-test-feed-keys", configured);

    const RunResult run =
        run_kestrel(home.path(), {"--silent", "--feed-url", nginx.https_url("/latest-mac.yml")});
    const std::string log = test::read_file(log_file(home.path()));
    const fs::path app = home / "Applications/Tamrisk Clipway.app";
    if (c.installs) {
      EXPECT_EQ(run.code, 0) << run.err << run.out;
      EXPECT_TRUE(fs::exists(app / "Contents/Info.plist"));
      if (c.configured_keys > 0) {
        EXPECT_TRUE(contains(log, keys[c.signer].public_key().id)) << log;
      }
      continue;
    }
    EXPECT_EQ(run.code, 5) << run.err << run.out;
    EXPECT_TRUE(contains(run.err + log, c.detail)) << run.err << log;
    EXPECT_FALSE(fs::exists(app));
    for (const std::string& line : nginx.access_log_lines()) {
      EXPECT_FALSE(contains(line, ".7z")) << "downloaded from an unverified feed: " << line;
    }
  }
}

// The run's home with `key` configured (and downgrades allowed when asked).
void configure(const fs::path& home, const SigningKey& key, bool allow_downgrade = false) {
  test::write_file(home / ".kestrel-test-feed-keys", feed_key_base64(key.public_key()) + "\n");
  if (allow_downgrade) {
    test::write_file(home / ".kestrel-test-allow-downgrade", "");
  }
}

// Offline, a genuine signed feed beside a swapped archive: the copy is held to the feed's
// checksum like a download, and nothing of the swapped archive is installed.
TEST(SignedFeed, OfflineSwappedArchiveIsRefused) {
  if (auto problem = isolation_problem()) {
    GTEST_SKIP() << *problem;
  }
  const SigningKey key = new_key();
  SignedFeed feed;
  feed.write("https://dl.tamrisk.example/files/");
  feed.sign(key);
  {
    TempDir work("kestrel-signed-swap");
    test::write_file(work / "ff/ffmpeg/bin/ffmpeg", "#!/bin/sh\necho swapped\n");
    fs::remove(feed.dir / "ffmpeg-6.1.7z");
    make_7z(work / "ff", feed.dir / "ffmpeg-6.1.7z");
  }
  Receiver receiver;
  ASSERT_TRUE(receiver.ok());
  TempDir home("kestrel-signed-home");
  configure(home.path(), key);
  const RunResult run =
      run_kestrel(home.path(), {"--silent", "--feed-url", feed.feed_file().string()});
  const std::string log = test::read_file(log_file(home.path()));
  EXPECT_EQ(run.code, 5) << run.err << run.out;
  EXPECT_TRUE(contains(run.err + log, "checksum")) << run.err << log;
  EXPECT_TRUE(contains(log, "ffmpeg md5 not match")) << log;
  EXPECT_FALSE(fs::exists(data_dir(home.path()) / "com.tamrisk.clipway/ffmpeg"));
  EXPECT_FALSE(fs::exists(home / "Applications/Tamrisk Clipway.app"));

  // The genuine archive put back: the same feed installs.
  {
    TempDir work("kestrel-signed-genuine");
    test::write_file(work / "ff/ffmpeg/bin/ffmpeg", "#!/bin/sh\necho ffmpeg\n");
    fs::remove(feed.dir / "ffmpeg-6.1.7z");
    make_7z(work / "ff", feed.dir / "ffmpeg-6.1.7z");
  }
  // 7z archives of the same content are byte for byte the same only with the same time stamps:
  // sign what is there now.
  feed.write("https://dl.tamrisk.example/files/");
  feed.sign(key);
  const RunResult again =
      run_kestrel(home.path(), {"--silent", "--feed-url", feed.feed_file().string()});
  EXPECT_EQ(again.code, 0) << again.err << again.out;
  EXPECT_TRUE(fs::exists(data_dir(home.path()) / "com.tamrisk.clipway/ffmpeg/bin/ffmpeg"));
}

// With keys, a component that carries only an MD5 is refused before anything is downloaded,
// naming the component and its file.
TEST(SignedFeed, Md5OnlyIsRefusedUnderKeys) {
  if (auto problem = isolation_problem()) {
    GTEST_SKIP() << *problem;
  }
  const SigningKey key = new_key();
  SignedFeed feed;
  test::NginxServer nginx({.root = feed.dir.path()});
  ASSERT_TRUE(nginx.ok());
  feed.write(nginx.https_url("/"), /*md5_only=*/true);
  feed.sign(key);
  Receiver receiver;
  ASSERT_TRUE(receiver.ok());
  TempDir home("kestrel-signed-home");
  configure(home.path(), key);
  const RunResult run =
      run_kestrel(home.path(), {"--silent", "--feed-url", nginx.https_url("/latest-mac.yml")});
  EXPECT_EQ(run.code, 5) << run.err << run.out;
  EXPECT_TRUE(contains(run.err, "component \"ffmpeg\" (ffmpeg-6.1.7z) is verified by MD5 only"))
      << run.err;
  for (const std::string& line : nginx.access_log_lines()) {
    EXPECT_FALSE(contains(line, ".7z")) << "downloaded from a feed it refused: " << line;
  }
}

// An older signed feed that has not expired does not take an installed 1.3.0 back to 1.2.0,
// unless the product allows downgrades.
TEST(SignedFeed, OlderSignedFeedDoesNotDowngrade) {
  if (auto problem = isolation_problem()) {
    GTEST_SKIP() << *problem;
  }
  const SigningKey key = new_key();
  SignedFeed feed;
  test::NginxServer nginx({.root = feed.dir.path()});
  ASSERT_TRUE(nginx.ok());
  Receiver receiver;
  ASSERT_TRUE(receiver.ok());
  TempDir home("kestrel-signed-home");
  configure(home.path(), key);
  const std::vector<std::string> args = {"--silent", "--feed-url",
                                         nginx.https_url("/latest-mac.yml")};

  feed.write(nginx.https_url("/"), false, "1.3.0");
  feed.sign(key);
  const RunResult first = run_kestrel(home.path(), args);
  ASSERT_EQ(first.code, 0) << first.err << first.out;
  EXPECT_EQ(test::read_file(data_dir(home.path()) / "signed-feed-version"), "1.3.0\n");

  feed.write(nginx.https_url("/"), false, "1.2.0");
  feed.sign(key);
  const RunResult replayed = run_kestrel(home.path(), args);
  EXPECT_EQ(replayed.code, 5) << replayed.err << replayed.out;
  EXPECT_TRUE(contains(replayed.err, "older than the installed 1.3.0")) << replayed.err;
  EXPECT_EQ(test::read_file(data_dir(home.path()) / "signed-feed-version"), "1.3.0\n");

  // The product that opts into downgrades installs it.
  configure(home.path(), key, /*allow_downgrade=*/true);
  const RunResult allowed = run_kestrel(home.path(), args);
  EXPECT_EQ(allowed.code, 0) << allowed.err << allowed.out;
}

}  // namespace
}  // namespace kestrel::e2e
