#include <openssl/evp.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "download/component.h"
#include "download_fixture.h"
#include "feed/retrieval.h"
#include "support/fake_clock.h"

namespace kestrel::download_test {
namespace {

using test::FaultServer;
using test::LogCapture;
using test::NginxServer;
using test::pattern_bytes;
using test::read_file;

// One-shot digests as the reference for the streaming ones under test.
std::string digest(const char* name, const std::string& data, bool base64) {
  unsigned char md[EVP_MAX_MD_SIZE];
  size_t size = 0;
  EVP_Q_digest(nullptr, name, nullptr, data.data(), data.size(), md, &size);
  if (base64) {
    std::string out(4 * ((size + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), md, static_cast<int>(size));
    return out;
  }
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += fmt::format("{:02x}", md[i]);
  }
  return out;
}
std::string md5_hex(const std::string& data) {
  return digest("MD5", data, false);
}
std::string sha512_b64(const std::string& data) {
  return digest("SHA512", data, true);
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

std::string feed_listing(const std::string& role, const std::string& md5,
                         std::uint64_t size = 5'000) {
  return "version: 1.0.0\n"
         "files:\n"
         "  - url: App-1.0.0.zip\n"
         "    sha512: " +
         std::string(86, 'Q') +
         "==\n"
         "    size: 10\n"
         "componments:\n"
         "  - role: " +
         role +
         "\n"
         "    version: 2.0.0\n"
         "    url: components/engine.7z\n"
         "    md5: " +
         md5 +
         "\n"
         "    size: " +
         std::to_string(size) + "\n";
}

class ComponentFetch : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    CONFIG_MAP().clear();
    std::filesystem::create_directories(cache_);
  }
  void TearDown() override {
    CONFIG_MAP().clear();
    DownloadTest::TearDown();
  }

  Result<LocalComponent> fetch(const Component& component, const std::string& fallback = "",
                               std::vector<ProgressMessage>* progress = nullptr) {
    Result<LocalComponent> result = fail("not fetched");
    auto got = collect_progress([&](const RunContext& run) {
      result = download_componment(component, cache_, fallback, run, settings_);
    });
    if (progress) {
      *progress = std::move(got);
    }
    return result;
  }

  // The file a fetch obtained; none when it failed.
  static std::optional<std::string> path_of(const Result<LocalComponent>& got) {
    return got ? got->path : std::nullopt;
  }

  const std::filesystem::path cache_ = dir_ / "installer-cache";
};

TEST_F(ComponentFetch, VerifiedDownloadsWithCacheBustingQuery) {
  const std::string content = pattern_bytes(10'000);
  struct Case {
    const char* name;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"md5", md5_hex(content)},
      {"sha512 (the installer component)", sha512_b64(content)},
      {"not verified", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(cache_ / "engine");  // each case downloads afresh
    FaultServer server({.routes = {{"/x/Part.7z", {{"body_size", 10'000}}}}});
    ASSERT_TRUE(server.ok());
    const Component component{"engine", "1.2", server.url("/x/Part.7z"), c.expected, 10'000};
    std::vector<ProgressMessage> progress;
    const auto got = fetch(component, "", &progress);
    ASSERT_TRUE(got) << got.error().detail;
    EXPECT_EQ(*got, (LocalComponent{"engine", "1.2", c.expected,
                                    (cache_ / "engine" / "part.7z").string(), 10'000}));
    EXPECT_TRUE(read_file(cache_ / "engine" / "part.7z") == content);
    EXPECT_EQ(progress.back(), (ProgressMessage{"engine", 10'000}));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);  // the probe and one part
    for (const auto& r : requests) {
      EXPECT_EQ(r.target, "/x/Part.7z?t=1.2");
    }
  }
}

// Wrong bytes that come back the same twice, with no fallback feed to consult: the component is
// given up after the second attempt (no "dl." in the address, so no other host either).
TEST_F(ComponentFetch, RejectedFilesLeaveNoPath) {
  const std::string content = pattern_bytes(5'000);
  struct Case {
    const char* name;
    nlohmann::json route;
    std::string expected;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      // Every request is cut after 300 bytes: the part never recovers and the file stays short.
      {"part never recovers",
       {{"body_size", 5'000}, {"cut_after", 300}},
       md5_hex(content),
       ErrorKind::network},
      {"uppercase md5 never matches",
       {{"body_size", 5'000}},
       upper(md5_hex(content)),
       ErrorKind::checksum},
      {"error page",
       {{"status", 500}, {"body", "<h1>oops</h1>"}},
       md5_hex(content),
       ErrorKind::http},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server({.routes = {{"/files/engine.7z", c.route}}});
    ASSERT_TRUE(server.ok());
    LogCapture log(log::Level::Info);
    const Component component{"engine", "1.0", server.url("/files/engine.7z"), c.expected, 5'000};
    const auto got = fetch(component);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind) << got.error().detail;
    EXPECT_TRUE(log.contains("end download component engine"));
    EXPECT_FALSE(log.contains("try download from alternate url"));
    EXPECT_LE(server.requests().size(), 3u * 4u);
  }
}

TEST_F(ComponentFetch, SameWrongChecksumTwiceTakesTheFallbackFeedsValue) {
  const std::string content = pattern_bytes(5'000);
  const std::string actual = md5_hex(content);
  FaultServer server(
      {.routes = {{"/files/engine.7z", {{"body_size", 5'000}}},
                  {"/feed/latest-mac.yml",
                   {{"body", feed_listing("engine", actual)}, {"content_type", "text/yaml"}}}}});
  ASSERT_TRUE(server.ok());
  LogCapture log(log::Level::Info);
  const std::string stale = "0123456789abcdef0123456789abcdef";
  const Component component{"engine", "1.0", server.url("/files/engine.7z"), stale, 5'000};

  const auto got = fetch(component, server.url("/feed/latest-mac.yml"));
  ASSERT_TRUE(got) << got.error().detail;
  EXPECT_EQ(got->path, (cache_ / "engine" / "engine.7z").string());
  EXPECT_EQ(got->md5, actual);
  EXPECT_TRUE(log.contains("engine md5 not match: " + actual + " != " + stale));
  EXPECT_TRUE(log.contains("engine get md5 from alternate url: " + actual));

  std::vector<std::string> paths;
  for (const auto& r : server.requests()) {
    paths.push_back(r.path);
  }
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/files/engine.7z"), 6);  // 3 × probe + part
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/feed/latest-mac.yml"), 1);
}

// A file that grew on the server while the feed was not published again: the body runs past the
// feed's size, and the fallback feed's size and checksum (which bound the body again) take it.
TEST_F(ComponentFetch, AFileThatGrewTakesTheFallbackFeedsSizeAndChecksum) {
  const std::string grown = pattern_bytes(6'000);
  struct Case {
    const char* name;
    std::uint64_t fallback_size;
    bool obtained;
  };
  for (const Case c : {Case{"the fallback feed knows the new size", 6'000, true},
                       Case{"the fallback feed says the same", 5'000, false}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(cache_ / "engine");
    CONFIG_MAP().clear();
    FaultServer server(
        {.routes = {{"/files/engine.7z", {{"body_size", 6'000}}},
                    {"/feed/latest-mac.yml",
                     {{"body", feed_listing("engine", md5_hex(grown), c.fallback_size)},
                      {"content_type", "text/yaml"}}}}});
    ASSERT_TRUE(server.ok());
    const Component component{"engine", "1.0", server.url("/files/engine.7z"),
                              md5_hex(pattern_bytes(5'000)), 5'000};
    const auto got = fetch(component, server.url("/feed/latest-mac.yml"));
    if (c.obtained) {
      ASSERT_TRUE(got) << got.error().detail;
      EXPECT_TRUE(read_file(*got->path) == grown);
      EXPECT_EQ(got->md5, md5_hex(grown));
    } else {
      ASSERT_FALSE(path_of(got));
      EXPECT_EQ(got.error().kind, ErrorKind::size);
    }
  }
}

TEST_F(ComponentFetch, OfflineSourceThatIsNoRegularFileIsRefusedWithoutWaiting) {
  ASSERT_EQ(::mkfifo((dir_ / "engine.7z").c_str(), 0644), 0);
  const auto got = fetch({"engine", "1.0", (dir_ / "engine.7z").string(), "", 13});
  ASSERT_FALSE(path_of(got));
  EXPECT_NE(got.error().detail.find("is not a regular file"), std::string::npos)
      << got.error().detail;
}

TEST_F(ComponentFetch, FallbackFeedWithoutTheRoleStopsTheAttempts) {
  FaultServer server({.routes = {{"/files/engine.7z", {{"body_size", 5'000}}},
                                 {"/feed/latest-mac.yml",
                                  {{"body", feed_listing("other", std::string(32, 'a'))}}}}});
  ASSERT_TRUE(server.ok());
  LogCapture log(log::Level::Info);
  const Component component{"engine", "1.0", server.url("/files/engine.7z"),
                            "0123456789abcdef0123456789abcdef", 5'000};
  const auto got = fetch(component, server.url("/feed/latest-mac.yml"));
  EXPECT_FALSE(path_of(got));
  EXPECT_TRUE(log.contains("get md5 from alternate url error"));
  std::size_t downloads = 0;
  for (const auto& r : server.requests()) {
    downloads += r.path == "/files/engine.7z";
  }
  EXPECT_EQ(downloads, 4u);  // two attempts, then no third
}

// A 404 from the main host (a mirror that has not received the file yet) is not asked again,
// and the alternate host is.
TEST_F(ComponentFetch, NotFoundOnTheMainHostGoesStraightToTheAlternate) {
  const std::string content = pattern_bytes(6'000);
  FaultServer primary({.routes = {{"/*", {{"status", 404}, {"body", "not yet"}}}}});
  FaultServer alternate({.routes = {{"/*", {{"body_size", 6'000}}}}});
  ASSERT_TRUE(primary.ok() && alternate.ok());
  settings_.alternate_download_host = alternate.host();
  // curl resolves every "*.localhost" to loopback: a download host on this machine.
  const Component component{
      "engine", "3.1", "http://dl.localhost:" + std::to_string(primary.port()) + "/files/engine.7z",
      md5_hex(content), 6'000};
  const auto got = fetch(component);
  EXPECT_EQ(path_of(got), (cache_ / "engine" / "engine.7z").string());
  EXPECT_EQ(primary.requests().size(), 1u) << "the size probe's 404 ends the main host's turn";
  EXPECT_EQ(alternate.requests().size(), 2u);
}

TEST_F(ComponentFetch, AlternateHostForDlAddresses) {
  const std::string content = pattern_bytes(8'000);
  FaultServer primary({.routes = {{"/*", {{"status", 503}, {"body", "no"}}}}});
  FaultServer alternate({.routes = {{"/*", {{"body_size", 8'000}}}}});
  ASSERT_TRUE(primary.ok() && alternate.ok());
  settings_.alternate_download_host = alternate.host();

  struct Case {
    const char* host;  // curl resolves every "*.localhost" to loopback
    const char* path;
    bool tries_alternate;
  };
  for (const Case c : {Case{"dl.localhost", "/files/engine.7z", true},
                       Case{"127.0.0.1", "/files/engine.7z", false},
                       Case{"127.0.0.1", "/dl.files/engine.7z", false},
                       Case{"cdn-dl.localhost", "/files/engine.7z", false}}) {
    SCOPED_TRACE(std::string(c.host) + c.path);
    std::filesystem::remove_all(cache_ / "engine");  // each case downloads afresh
    LogCapture log(log::Level::Info);
    const auto before = alternate.requests().size();
    const std::string address =
        "http://" + std::string(c.host) + ":" + std::to_string(primary.port()) + c.path;
    const Component component{"engine", "3.1", address, md5_hex(content), 8'000};
    const auto got = fetch(component);
    const auto requests = alternate.requests();
    if (c.tries_alternate) {
      EXPECT_EQ(path_of(got), (cache_ / "engine" / "engine.7z").string());
      EXPECT_TRUE(read_file(cache_ / "engine" / "engine.7z") == content);
      EXPECT_TRUE(log.contains("try download from alternate url: " + alternate.url(c.path)));
      ASSERT_EQ(requests.size() - before, 2u);
      EXPECT_EQ(requests.back().target, c.path);  // no "?t=" on the alternate host
    } else {
      EXPECT_FALSE(path_of(got));
      EXPECT_EQ(requests.size(), before);
    }
  }
}

// Faults that must leave the component not obtained, with the cause's kind, no partial file in
// the cache, and (for failures no retry cures) no further request. The run's clock is a fake one:
// it moves only for the rows about it, once their first request has arrived, so how long the
// server or this machine takes never decides a row.
TEST_F(ComponentFetch, FaultsLeaveNoFileAndKeepTheCause) {
  settings_.stall_budget = 600ms;
  settings_.low_speed_limit = 100'000;
  settings_.low_speed_window = 300ms;
  struct Case {
    const char* name;
    nlohmann::json route;
    std::uint64_t declared;
    ErrorKind kind;
    std::size_t max_requests;
    // The run's clock runs out once this many requests are in (0: it never moves): the one whose
    // transfer is under way when it moves, so that the run is charged for the jump.
    std::size_t clock_moves_after = 0;
  };
  const std::vector<Case> cases = {
      // The probe, then the part's three attempts: the component does not download again what
      // the part retried already.
      {"cut after 100 bytes every time",
       {{"body_size", 657}, {"cut_after", 100}},
       657,
       ErrorKind::network,
       4},
      {"endless body", {{"endless", true}, {"body_size", 1}}, 204, ErrorKind::size, 2},
      {"Content-Length over the declared size", {{"body_size", 5000}}, 204, ErrorKind::size, 1},
      {"404", {{"status", 404}, {"body", "no"}}, 657, ErrorKind::http, 1},
      {"accepted and never answered",
       {{"stall_before_headers", 5}},
       657,
       ErrorKind::timeout,
       12,
       1},
      // The probe's one byte comes at once; the part's body drips.
      {"slow drip",
       {{"body_size", 100'000}, {"drip", {{"chunk", 100}, {"interval", 0.05}}}},
       100'000,
       ErrorKind::timeout,
       12,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server({.routes = {{"/files/part.7z", c.route}}});
    ASSERT_TRUE(server.ok());
    test::FakeTime time;
    run_now_ = time.now();
    const Component component{"engine", "1", server.url("/files/part.7z"), "", c.declared};
    auto fetching = spawn([&] { return fetch(component); });
    if (c.clock_moves_after > 0) {
      ASSERT_TRUE(server.wait_for_requests(c.clock_moves_after, 60s));
      time.advance(1h);
    }
    auto joined = fetching.join();
    ASSERT_TRUE(joined);
    const Result<LocalComponent>& got = *joined;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind) << got.error().detail;
    if (c.kind == ErrorKind::timeout) {
      EXPECT_EQ(got.error().host, server.host());
    }
    EXPECT_FALSE(std::filesystem::exists(cache_ / "part.7z"));
    EXPECT_LE(server.requests().size(), c.max_requests);
  }
  run_now_ = {};
}

// A cancelled run ends the component at once as cancelled: no further attempt, no other host,
// no partial file, whether the run was cancelled before the first request or during a transfer.
TEST_F(ComponentFetch, CancelledRunTriesNothingMore) {
  FaultServer alternate({.routes = {{"/*", {{"body_size", 100'000}}}}});
  ASSERT_TRUE(alternate.ok());
  settings_.alternate_download_host = alternate.host();
  for (const bool before_start : {true, false}) {
    SCOPED_TRACE(before_start ? "cancelled before the first request" : "cancelled mid-transfer");
    FaultServer server(
        {.routes = {
             {"/*", {{"body_size", 100'000}, {"drip", {{"chunk", 100}, {"interval", 0.05}}}}}}});
    ASSERT_TRUE(server.ok());
    std::stop_source stop;
    run_cancel_ = stop.get_token();
    if (before_start) {
      stop.request_stop();
    }
    // A download host, so that an alternate host would be there to try were the run not over.
    const Component component{
        "engine", "1", "http://dl.localhost:" + std::to_string(server.port()) + "/files/engine.7z",
        "", 100'000};
    auto fetching = spawn([&] { return fetch(component); });
    if (!before_start) {
      ASSERT_TRUE(server.wait_for_requests(2, 60s));  // the probe and the part's request
      stop.request_stop();
    }
    auto joined = fetching.join();
    ASSERT_TRUE(joined);
    ASSERT_FALSE(*joined);
    EXPECT_EQ(joined->error().kind, ErrorKind::cancelled) << joined->error().detail;
    EXPECT_EQ(server.requests().size(), before_start ? 0u : 2u);
    EXPECT_TRUE(alternate.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(cache_ / "engine" / "engine.7z"));
  }
  run_cancel_ = {};
}

// A role whose cache folder cannot be made (a file lies in its place) fails with that cause, and
// before any request: the run must be able to tell the user what is in the way.
TEST_F(ComponentFetch, RoleFolderThatCannotBeMadeKeepsTheCause) {
  FaultServer server({.routes = {{"/x/engine.7z", {{"body_size", 10}}}}});
  ASSERT_TRUE(server.ok());
  test::write_file(cache_ / "engine", "a file where the folder goes");
  LogCapture log(log::Level::Info);
  const auto got = fetch({"engine", "1.0", server.url("/x/engine.7z"), "", 10});
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().detail.find("cannot create " + (cache_ / "engine").string()),
            std::string::npos)
      << got.error().detail;
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(log.contains("end download component engine"));
}

TEST_F(ComponentFetch, OfflineCopyNamedAfterTheRole) {
  const auto source = dir_.write("feed/engine-1.0.7z", "archive bytes");
  for (const std::string& checksum :
       {md5_hex("archive bytes"), sha512_b64("archive bytes"), std::string()}) {
    SCOPED_TRACE(checksum);
    std::vector<ProgressMessage> progress;
    const auto got = fetch({"engine", "1.0", source.string(), checksum, 1234}, "", &progress);
    EXPECT_EQ(path_of(got), (cache_ / "engine").string());
    EXPECT_EQ(read_file(cache_ / "engine"), "archive bytes");
    EXPECT_EQ(progress, (std::vector<ProgressMessage>{{"engine", 1234}}));
  }
}

// A link planted where the copy lands is replaced; what it points to is never written.
TEST_F(ComponentFetch, OfflineCopyNeverWritesThroughALink) {
  const auto source = dir_.write("feed/engine-1.0.7z", "archive bytes");
  const auto outside = dir_.write("outside.txt", "keep me");
  std::filesystem::create_symlink(outside, cache_ / "engine");
  const auto got = fetch({"engine", "1.0", source.string(), md5_hex("archive bytes"), 13});
  EXPECT_EQ(path_of(got), (cache_ / "engine").string());
  EXPECT_FALSE(std::filesystem::is_symlink(cache_ / "engine"));
  EXPECT_EQ(read_file(cache_ / "engine"), "archive bytes");
  EXPECT_EQ(read_file(outside), "keep me");
}

// A file swapped beside a genuine feed is caught offline as online: no path, nothing left to
// unpack, the cause names both checksums.
TEST_F(ComponentFetch, OfflineCopyThatFailsItsChecksumIsRefused) {
  const auto source = dir_.write("feed/engine-1.0.7z", "swapped bytes");
  for (const std::string& expected : {md5_hex("archive bytes"), sha512_b64("archive bytes"),
                                      std::string("not a checksum at all")}) {
    SCOPED_TRACE(expected);
    LogCapture log(log::Level::Info);
    const auto got = fetch({"engine", "1.0", source.string(), expected, 13});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::checksum);
    EXPECT_NE(got.error().detail.find(expected), std::string::npos) << got.error().detail;
    EXPECT_FALSE(std::filesystem::exists(cache_ / "engine"));
    EXPECT_TRUE(log.contains("engine md5 not match"));
  }
}

// The role becomes the copy's file name: one that is not a plain name would leave the cache.
TEST_F(ComponentFetch, OfflineRoleThatIsNoFileNameIsRefused) {
  const auto source = dir_.write("feed/engine-1.0.7z", "archive bytes");
  for (const std::string role : {"", ".", "..", "../escaped", "a/b", "/tmp/abs"}) {
    SCOPED_TRACE(role);
    LogCapture log(log::Level::Info);
    const auto got = fetch({role, "1.0", source.string(), "", 13});
    EXPECT_FALSE(path_of(got));
    EXPECT_TRUE(log.contains("copy " + source.string() + " error"));
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "escaped"));
  EXPECT_TRUE(std::filesystem::is_empty(cache_));
}

TEST_F(ComponentFetch, OfflineMissingFileLeavesNoPath) {
  LogCapture log(log::Level::Info);
  const auto got = fetch({"engine", "1.0", (dir_ / "missing.7z").string(), "", 13});
  EXPECT_FALSE(path_of(got));
  EXPECT_TRUE(log.contains("copy " + (dir_ / "missing.7z").string() + " error: "));
}

// Addresses and versions with spaces reach the server percent-encoded, and two components whose
// file names differ only in case each keep their own file.
TEST_F(ComponentFetch, EncodedAddressesAndOneFolderPerRole) {
  test::TempDir root{"kestrel-served"};
  root.write("dl/My App.zip", "my app bytes");
  root.write("dl/Codec.7z", "upper case");
  root.write("dl/codec.7z", "lower case");
  NginxServer nginx({.root = root.path()});
  ASSERT_TRUE(nginx.ok());
  struct Case {
    std::string role, version, url, content;
  };
  const std::vector<Case> cases = {
      {"app", "2.0 beta", nginx.http_url("/dl/My App.zip"), "my app bytes"},
      {"upper", "1#2", nginx.http_url("/dl/Codec.7z"), "upper case"},
      {"lower", "1", nginx.http_url("/dl/codec.7z"), "lower case"},
  };
  std::vector<Result<LocalComponent>> got;
  for (const auto& c : cases) {
    got.push_back(fetch(Component{c.role, c.version, c.url, md5_hex(c.content), c.content.size()}));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].role);
    ASSERT_TRUE(path_of(got[i]));
    EXPECT_EQ(read_file(*path_of(got[i])), cases[i].content);
  }
  const auto lines = nginx.access_log_lines(2 * cases.size());  // a probe and a part each
  const auto sent = [&](std::string_view target) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(target) != std::string::npos; });
  };
  EXPECT_TRUE(sent("GET /dl/My%20App.zip?t=2.0%20beta ")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(sent("GET /dl/Codec.7z?t=1%232 ")) << ::testing::PrintToString(lines);
}

// A verified file from an earlier run is used again without a request, also after another
// component failed in between; a file that cannot be proven (no checksum) or is not the expected
// one is fetched again.
TEST_F(ComponentFetch, CachedFileIsUsedOnlyWhenItsChecksumMatches) {
  const std::string content = pattern_bytes(10'000);
  FaultServer server(
      {.routes = {{"/x/engine.7z", {{"body_size", 10'000}}}, {"/x/broken.7z", {{"status", 404}}}}});
  ASSERT_TRUE(server.ok());
  auto requests_for = [&](const std::string& path) {
    const auto all = server.requests();
    return std::count_if(all.begin(), all.end(), [&](const auto& r) { return r.path == path; });
  };
  const Component engine{"engine", "1.0", server.url("/x/engine.7z"), md5_hex(content), 10'000};
  const auto cached = cache_ / "engine" / "engine.7z";

  ASSERT_TRUE(path_of(fetch(engine)));
  ASSERT_EQ(requests_for("/x/engine.7z"), 2);
  // A failing component in the same cache leaves the verified file alone.
  EXPECT_FALSE(path_of(fetch({"broken", "1.0", server.url("/x/broken.7z"), md5_hex(content), 10})));
  ASSERT_TRUE(read_file(cached) == content);

  LogCapture log(log::Level::Info);
  std::vector<ProgressMessage> progress;
  const auto again = fetch(engine, "", &progress);
  EXPECT_EQ(path_of(again), cached.string());
  EXPECT_EQ(requests_for("/x/engine.7z"), 2);  // no request for the verified file
  EXPECT_TRUE(log.has_line("INFO", "kestrel", "use cached engine"));
  EXPECT_EQ(progress, (std::vector<ProgressMessage>{{"engine", 10'000}}));

  struct Case {
    const char* name;
    std::string expected;
    std::string on_disk;
  };
  const std::vector<Case> cases = {
      {"no checksum: never trusted", "", content},
      {"another file under the same name", md5_hex(content), std::string(10'000, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(cached, c.on_disk);
    const auto before = requests_for("/x/engine.7z");
    const auto got = fetch({"engine", "1.0", engine.url, c.expected, 10'000});
    ASSERT_TRUE(path_of(got));
    EXPECT_EQ(requests_for("/x/engine.7z"), before + 2);
    EXPECT_TRUE(read_file(cached) == content);
  }
}

// What the current feed does not name goes at the start of a run, and so do control files of
// downloads abandoned more than a week ago; the feed's own files and fresh control files stay.
TEST_F(ComponentFetch, CacheHygieneKeepsOnlyWhatTheFeedNames) {
  const std::vector<Component> feed = {
      {"engine", "2.0", "https://h/x/Engine-2.0.7Z", "", 10},
      {"ffmpeg", "1.0", "https://h/x/ffmpeg.7z", "", 10},
      {"fonts", "1.0", "/Volumes/x/fonts.7z", "", 10},
  };
  const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 8);
  struct Entry {
    const char* path;
    bool old;
    bool stays;
  };
  const std::vector<Entry> entries = {
      {"engine/engine-2.0.7z", false, true},
      {"engine/engine-2.0.7z.kestrel-part", false, true},
      {"ffmpeg/ffmpeg.7z", true, true},  // age does not matter for the feed's own files
      {"ffmpeg/ffmpeg.7z.kestrel-part", true, false},
      {"fonts", false, true},
      {"engine/engine-1.0.7z", false, false},  // an earlier version
      {"engine/engine-1.0.7z.kestrel-part", false, false},
      {"engine/engine-2.0.7z.kestrel-part.tmp", false, false},
      {"gone/gone.7z", false, false},  // a role the feed no longer lists
  };
  for (const auto& e : entries) {
    test::write_file(cache_ / e.path, "x");
    if (e.old) {
      std::filesystem::last_write_time(cache_ / e.path, old_time);
    }
  }
  LogCapture log(log::Level::Info);
  clean_cache(cache_, feed);
  for (const auto& e : entries) {
    SCOPED_TRACE(e.path);
    EXPECT_EQ(std::filesystem::exists(cache_ / e.path), e.stays);
    EXPECT_EQ(
        log.has_line("INFO", "kestrel", "remove stale cache file " + (cache_ / e.path).string()),
        !e.stays);
  }
}

}  // namespace
}  // namespace kestrel::download_test
