// kestrel-feed get and check, run as the release engineers run them.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "integration/install/archive_fixtures.h"
#include "support/feed_tool.h"
#include "support/test_servers.h"

namespace kestrel {
namespace {

using test::NginxServer;
using test::run_feed_tool;
using test::TempDir;

// Hashes data with the OpenSSL algorithm called name, then writes the raw bytes as Base64 or as
// lowercase hex. The feeds below need both forms: sha512 is given in Base64, md5 in hex.
std::string digest(const char* name, const std::string& data, bool base64) {
  unsigned char md[EVP_MAX_MD_SIZE];
  size_t size = 0;
  EVP_Q_digest(nullptr, name, nullptr, data.data(), data.size(), md, &size);
  std::string out;
  if (base64) {
    // Base64 takes four characters for each started group of three bytes: a SHA512 digest of 64
    // bytes gives 22 groups, so 88 characters. EVP_EncodeBlock also writes a closing NUL, which
    // falls on the string's own terminator and so needs no extra room.
    out.resize(4 * ((size + 2) / 3));
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), md, static_cast<int>(size));
  } else {
    for (size_t i = 0; i < size; ++i) {
      // The two-digit width keeps leading zeros, so a byte of 7 becomes "07" and the 16 bytes of
      // an MD5 come out as 32 digits.
      out += fmt::format("{:02x}", md[i]);
    }
  }
  return out;
}

// Splits at newlines without keeping them. A final newline adds no empty last entry, so "a\nb\n"
// gives two lines and the row counts below stay exact; an empty line in the middle is kept, and
// empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    // Without a further newline end is npos, and substr cuts the oversized length down to the rest
    // of the text.
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return out;
}

TEST(KestrelFeedGet, DownloadsAndPrintsThePath) {
  TempDir dir("kestrel-get-tool");
  const std::string content = test::pattern_bytes(300'000);
  dir.write("www/Files/App-1.2.ZIP", content);
  std::filesystem::create_directories(dir / "out");
  NginxServer nginx({.root = dir / "www"});
  ASSERT_TRUE(nginx.ok());

  auto r =
      run_feed_tool({"get", nginx.http_url("/Files/App-1.2.ZIP?t=1.2"), (dir / "out").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, (dir / "out" / "app-1.2.zip").string() + "\n");
  EXPECT_TRUE(test::read_file(dir / "out" / "app-1.2.zip") == content);
  // Not a terminal: plain progress lines, no carriage returns.
  EXPECT_NE(r.err.find("app-1.2.zip"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\r'), std::string::npos);

  auto missing = run_feed_tool({"get", nginx.http_url("/nope.zip"), (dir / "out").string()});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("kestrel-feed: download error"), std::string::npos) << missing.err;
  EXPECT_EQ(missing.out, "");

  auto usage = run_feed_tool({"get", nginx.http_url("/x.zip")});
  EXPECT_EQ(usage.exit_code, 1);

  // A folder named relative to where the tool runs: the finished download leaves only the file,
  // not its control file beside it.
  std::filesystem::create_directories(dir / "rel");
  const auto relative = std::filesystem::relative(dir / "rel", std::filesystem::current_path());
  ASSERT_TRUE(relative.is_relative()) << relative;
  auto rel = run_feed_tool({"get", nginx.http_url("/Files/App-1.2.ZIP"), relative.string()});
  ASSERT_EQ(rel.exit_code, 0) << rel.err;
  EXPECT_TRUE(test::read_file(dir / "rel" / "app-1.2.zip") == content);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "rel")) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"app-1.2.zip"});
}

// --connections caps the parts of a file; a value outside 1..8 is a usage error before any request.
TEST(KestrelFeedGet, ConnectionsCapTheParts) {
  TempDir dir("kestrel-get-connections");
  const std::string content = test::pattern_bytes(40 << 20);  // five 8 MiB parts' worth: four
  dir.write("www/big.bin", content);
  std::filesystem::create_directories(dir / "out");
  NginxServer nginx({.root = dir / "www"});
  ASSERT_TRUE(nginx.ok());
  for (const int n : {1, 2, 3}) {
    SCOPED_TRACE(n);
    std::filesystem::remove(dir / "out" / "big.bin");
    const std::size_t before = nginx.access_log_lines().size();
    auto r = run_feed_tool({"get", "--quiet", "--connections", std::to_string(n),
                            nginx.http_url("/big.bin"), (dir / "out").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(test::read_file(dir / "out" / "big.bin") == content);
    // Every request but the size probe's ("bytes=0-0") is a part's.
    const auto lines = nginx.access_log_lines(before + static_cast<std::size_t>(n) + 1);
    int parts = 0;
    for (std::size_t i = before; i < lines.size(); ++i) {
      parts += lines[i].find("bytes=0-0") == std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(parts, n);
  }
  for (const char* bad : {"0", "9", "-1", "four", "2x", ""}) {
    SCOPED_TRACE(bad);
    const std::size_t before = nginx.access_log_lines().size();
    auto r = run_feed_tool(
        {"get", "--connections", bad, nginx.http_url("/big.bin"), (dir / "out").string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("--connections needs a number from 1 to 8"), std::string::npos) << r.err;
    EXPECT_EQ(nginx.access_log_lines().size(), before);
  }
}

// Every way a download can fall short ends the tool with status 1, the cause's kind on standard
// error, nothing on standard output and no partial file left behind.
TEST(KestrelFeedGet, IncompleteDownloadsExitNonZero) {
  TempDir dir("kestrel-get-faults");
  std::filesystem::create_directories(dir / "out");
  test::FaultServer server(
      {.routes = {
           {"/cut.bin", {{"body_size", 657}, {"cut_after", 100}}},
           {"/gone.bin", {{"status", 404}, {"body", "no"}}},
           {"/short.bin",
            {{"body_size", 300}, {"content_length", 657}, {"content_range", "bytes 0-0/657"}}},
       }});
  ASSERT_TRUE(server.ok());
  // kind is the text expected after the opening bracket of the error message, and file is the name
  // that must not be left in the output folder. The cases share that folder, so each needs a file
  // name of its own.
  struct Case {
    std::string url;
    const char* kind;
    const char* file;
  };
  const std::vector<Case> cases = {
      {server.url("/cut.bin"), "(network: ", "cut.bin"},
      {server.url("/gone.bin"), "(http: ", "gone.bin"},
      // Announces 657 bytes but has 300: the body does not fit the range it is sent for.
      {server.url("/short.bin"), "(size: ", "short.bin"},
      {"http://127.0.0.1:" + std::to_string(test::free_port()) + "/refused.bin",
       "(network: ", "refused.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = run_feed_tool({"get", "--quiet", "--timeout", "5", c.url, (dir / "out").string()});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.kind), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "out" / c.file));
  }
}

// The bytes a server sent for the requests it answered: what each Range asked for, or the whole
// file without one. An upper bound: a body cut short counts whole.
std::uint64_t bytes_served(const std::vector<test::RecordedRequest>& requests, std::uint64_t size) {
  std::uint64_t total = 0;
  for (const auto& r : requests) {
    total += r.bytes_asked(size);
  }
  return total;
}

// A link that loses every other request (closed without an answer, or reset) costs some waits,
// never the download: every run ends with the whole file, and hardly a byte is sent twice.
TEST(KestrelFeedGet, OutlastsALinkThatDropsEveryOtherRequest) {
  TempDir dir("kestrel-get-flaky");
  // Four parts, so that the parts' requests and the dropped ones interleave.
  const std::string content = test::pattern_bytes(25u << 20);
  dir.write("www/app.bin", content);
  for (const char* how : {"close", "reset"}) {
    SCOPED_TRACE(how);
    test::FaultServer server(
        {.root = dir / "www", .routes = {{"/*", {{"drop_every", 2}, {"drop_how", how}}}}});
    ASSERT_TRUE(server.ok());
    std::size_t seen = 0;
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      std::filesystem::remove_all(dir / "out");
      std::filesystem::create_directories(dir / "out");
      auto r = run_feed_tool({"get", "--quiet", server.url("/app.bin"), (dir / "out").string()});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_TRUE(test::read_file(dir / "out" / "app.bin") == content);
      const auto all = server.requests();
      const std::vector<test::RecordedRequest> requests(all.begin() + seen, all.end());
      seen = all.size();
      EXPECT_GT(std::count_if(requests.begin(), requests.end(),
                              [](const auto& q) { return q.raw.value("dropped", false); }),
                0);
      EXPECT_LE(bytes_served(requests, content.size()), content.size() * 11 / 10);
    }
  }
}

TEST(KestrelFeedCheck, VerdictPerFileAndExitCode) {
  TempDir dir("kestrel-check-tool");
  // Real archives: check also runs the installer's archive checks on what it fetched.
  dir.write("src/app/Tamrisk Clipway.app/Contents/Info.plist", "<plist/>");
  dir.write("src/app/Tamrisk Clipway.app/Contents/Resources/data", test::pattern_bytes(70'000));
  std::mt19937 random(7);  // incompressible: the archive keeps about the data's size
  std::string engine_data(12'345, '\0');
  for (char& byte : engine_data) {
    byte = static_cast<char>(random() & 0xff);
  }
  dir.write("src/engine/engine/data", engine_data);
  test::make_7z(dir / "www/App-1.0.7z", dir / "src/app", {"Tamrisk Clipway.app"});
  test::make_7z(dir / "www/c/engine.7z", dir / "src/engine", {"engine"});
  const std::string app = test::read_file(dir / "www/App-1.0.7z");
  const std::string engine = test::read_file(dir / "www/c/engine.7z");
  dir.write("www/c/plain.7z", "plain");
  const std::string files = "files:\n  - {url: ../App-1.0.7z, sha512: '" +
                            digest("SHA512", app, true) + "', size: " + std::to_string(app.size()) +
                            "}\n";
  const std::string engine_size = std::to_string(engine.size());
  dir.write("www/good/latest-mac.yml", "version: 1.0\n" + files +
                                           "componments:\n  - {role: engine, version: '2', url: " +
                                           "../c/engine.7z, md5: " + digest("MD5", engine, false) +
                                           ", size: " + engine_size + "}\n");
  dir.write("www/bad/latest-mac.yml",
            "version: 1.0\n" + files +
                "componments:\n"
                "  - {role: engine, version: '2', url: ../c/engine.7z, md5: "
                "0123456789abcdef0123456789abcdef, size: " +
                engine_size +
                "}\n"
                "  - {role: plain, version: '1', url: ../c/plain.7z, md5: '', size: 5}\n");
  NginxServer nginx({.root = dir / "www"});
  ASSERT_TRUE(nginx.ok());

  auto good = run_feed_tool({"check", nginx.http_url("/good/latest-mac.yml")});
  ASSERT_EQ(good.exit_code, 0) << good.out << good.err;
  auto rows = lines_of(good.out);
  ASSERT_EQ(rows.size(), 3u) << good.out;
  EXPECT_TRUE(rows[1].starts_with("engine")) << rows[1];
  EXPECT_TRUE(rows[1].ends_with("  verified")) << rows[1];
  EXPECT_NE(rows[1].find(fmt::format("{:.1f} KiB", static_cast<double>(engine.size()) / 1024)),
            std::string::npos)
      << rows[1];
  EXPECT_TRUE(rows[2].starts_with("installer")) << rows[2];
  EXPECT_TRUE(rows[2].ends_with("  verified")) << rows[2];

  auto bad = run_feed_tool({"check", nginx.http_url("/bad/latest-mac.yml")});
  EXPECT_EQ(bad.exit_code, 1);
  rows = lines_of(bad.out);
  ASSERT_EQ(rows.size(), 5u) << bad.out;
  EXPECT_NE(rows[1].find("FAILED (checksum: "), std::string::npos) << rows[1];
  EXPECT_TRUE(rows[2].ends_with("not verified: the feed gives no checksum")) << rows[2];
  EXPECT_TRUE(rows[3].ends_with("  verified")) << rows[3];
  // What the installer could not unpack is a problem even where no checksum guards it.
  EXPECT_TRUE(rows[4].starts_with("problem: plain: Unknown file format.")) << rows[4];
}

}  // namespace
}  // namespace kestrel
