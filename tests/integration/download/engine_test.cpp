#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "download/file_download.h"
#include "download/part.h"
#include "download/resume.h"
#include "download/storage.h"
#include "download_fixture.h"

namespace kestrel::download_test {
namespace {

using test::FaultServer;
using test::LogCapture;
using test::NginxServer;
using test::pattern_bytes;
using test::read_file;

// Two parts: bytes=0-4194304 and bytes=4194305-8388608.
constexpr std::size_t kTwoParts = 8'388'609;
constexpr std::uint64_t kPart1Start = 4'194'305;

class Engine : public DownloadTest {
 protected:
  Result<std::string> download(const std::string& url, std::chrono::milliseconds timeout = 2s,
                               std::vector<ProgressMessage>* progress = nullptr) {
    auto http = client(timeout);
    Result<std::string> result = fail("not run");
    auto got = collect_progress([&](const RunContext& run) {
      result = download_file("app", url, dir_.path().string(), *http, {}, run);
    });
    if (progress) {
      *progress = std::move(got);
    }
    return result;
  }
};

TEST_F(Engine, TwoPartsOverHttpsFromNginx) {
  test::TempDir root("kestrel-nginx-root");
  const std::string content = pattern_bytes(kTwoParts);
  test::write_file(root / "App-1.2.ZIP", content);
  NginxServer nginx({.root = root.path()});
  ASSERT_TRUE(nginx.ok());

  std::vector<ProgressMessage> progress;
  auto path = download(nginx.https_url("/App-1.2.ZIP") + "?t=1.2", 2s, &progress);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, (dir_.path() / "app-1.2.zip").string());
  EXPECT_TRUE(read_file(*path) == content);

  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end(),
                             [](auto& a, auto& b) { return a.second < b.second; }));
  EXPECT_EQ(progress.back(), (ProgressMessage{"app", kTwoParts}));

  // The probe asks for one byte to learn the size; the parts ask for their ranges.
  const auto lines = nginx.access_log_lines(3);
  ASSERT_EQ(lines.size(), 3u);
  for (const char* range : {" bytes=0-0", " bytes=0-4194304", " bytes=4194305-8388608"}) {
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.ends_with(range); }),
              1)
        << range;
  }
}

TEST_F(Engine, BodyBrokenOnceInEveryPartResumesByteIdentical) {
  test::TempDir root("kestrel-fault-root");
  const std::string content = pattern_bytes(kTwoParts);
  test::write_file(root / "big.bin", content);
  // The first request of each part is cut, whichever part asks first.
  FaultServer server(
      {.root = root.path(),
       .routes = {{"/big.bin",
                   {{"cut_after", 1'000'000},
                    {"only_ranges", {"bytes=0-4194304", "bytes=4194305-8388608"}}}}}});
  ASSERT_TRUE(server.ok());
  LogCapture log(log::Level::Debug);

  auto path = download(server.url("/big.bin"));
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_TRUE(read_file(*path) == content);

  auto ranges = ranges_of(server.requests());
  std::sort(ranges.begin(), ranges.end());
  EXPECT_EQ(ranges,
            (std::vector<std::string>{"bytes=0-0", "bytes=0-4194304", "bytes=1000000-4194304",
                                      "bytes=4194305-8388608", "bytes=5194305-8388608"}));
  EXPECT_TRUE(log.contains("part retries 1, offset 1000000, download error: "));
  EXPECT_TRUE(log.contains("part retries 1, offset 5194305, download error: "));
}

// A server that ignores Range answers every part with the whole file. Only the part that starts
// at byte 0 may write it; the later part's 200s are refused, so nothing lands at a wrong offset.
TEST_F(Engine, ServerIgnoringRangeStillYieldsTheWholeFile) {
  test::TempDir root("kestrel-fault-root");
  const std::string content = pattern_bytes(kTwoParts);
  test::write_file(root / "big.bin", content);
  FaultServer server({.root = root.path(), .routes = {{"/big.bin", {{"ignore_range", true}}}}});
  ASSERT_TRUE(server.ok());
  LogCapture log(log::Level::Info);

  std::vector<ProgressMessage> progress;
  auto path = download(server.url("/big.bin"), 2s, &progress);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(std::filesystem::file_size(*path), kTwoParts);
  EXPECT_TRUE(read_file(*path) == content);
  EXPECT_EQ(progress.back().second, kTwoParts);

  auto ranges = ranges_of(server.requests());
  // The same answer would come again, so the later part does not ask twice.
  EXPECT_EQ(std::count(ranges.begin(), ranges.end(), "bytes=4194305-8388608"), 1);
  EXPECT_EQ(std::count(ranges.begin(), ranges.end(), "bytes=0-4194304"), 1);
  EXPECT_TRUE(log.contains("part retries 1, offset 4194305, download error: status 200"));
}

// A server that neither honours Range nor says the length leaves the size unknown.
TEST_F(Engine, NoContentLengthIsOneOpenStream) {
  const std::string content = pattern_bytes(70'000);
  FaultServer server(
      {.routes = {{"/x.bin",
                   {{"body_size", 70'000}, {"no_content_length", true}, {"ignore_range", true}}}}});
  ASSERT_TRUE(server.ok());

  auto path = download(server.url("/x.bin"));
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_TRUE(read_file(*path) == content);
  EXPECT_EQ(ranges_of(server.requests()), (std::vector<std::string>{"bytes=0-0", "bytes=0-"}));
}

TEST_F(Engine, ProbeErrorsMakeNoBodyRequest) {
  struct Case {
    const char* name;
    nlohmann::json route;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"404", {{"status", 404}, {"body", "missing"}}, 1},
      // A status a retry may cure is retried here, by the download itself: its caller only
      // chooses another source.
      {"500", {{"status", 500}, {"body", "oops"}}, 3},
      // Three sends that each time out waiting for the headers.
      {"stall", {{"stall_before_headers", 3}, {"body", "late"}}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server({.routes = {{"/f.7z", c.route}}});
    ASSERT_TRUE(server.ok());
    auto path = download(server.url("/f.7z"), 300ms);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().text(), "download error");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "f.7z"));
    EXPECT_EQ(ranges_of(server.requests()), std::vector<std::string>(c.requests, "bytes=0-0"));
  }
}

// The probe reports a size only when the server names one; a size it does not know is no error,
// a status is.
TEST_F(Engine, SizeProbeSaysWhatTheServerSays) {
  struct Case {
    const char* name;
    nlohmann::json route;
    std::optional<std::uint64_t> size;  // none: unknown
    std::optional<int> status;          // set: the probe fails with this status
  };
  const std::vector<Case> cases = {
      {"ranged answer", {{"body_size", 1234}}, 1234, std::nullopt},
      {"range ignored", {{"body_size", 1234}, {"ignore_range", true}}, 1234, std::nullopt},
      {"no length",
       {{"body_size", 1234}, {"ignore_range", true}, {"no_content_length", true}},
       std::nullopt,
       std::nullopt},
      {"empty file", {{"body", ""}}, 0, std::nullopt},
      {"404", {{"status", 404}, {"body", "missing"}}, std::nullopt, 404},
  };
  auto http = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server({.routes = {{"/f.7z", c.route}}});
    ASSERT_TRUE(server.ok());
    const auto size = probe_size(*http, server.url("/f.7z"), {}, run_);
    if (c.status) {
      ASSERT_FALSE(size);
      EXPECT_EQ(size.error().status, c.status);
      continue;
    }
    ASSERT_TRUE(size) << size.error().detail;
    EXPECT_EQ(*size, c.size);
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(Engine, StalledBodyTimesOutAndResumes) {
  const std::string content = pattern_bytes(20'000);
  test::TempDir root("kestrel-fault-root");
  test::write_file(root / "s.bin", content);
  // "times" covers the one-byte probe (too short to stall) and the first part request; the
  // resume is served normally.
  FaultServer server(
      {.root = root.path(),
       .routes = {{"/s.bin", {{"stall_after", 5'000}, {"stall_seconds", 3}, {"times", 2}}}}});
  ASSERT_TRUE(server.ok());
  LogCapture log(log::Level::Info);

  auto path = download(server.url("/s.bin"), 300ms);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_TRUE(read_file(*path) == content);
  EXPECT_TRUE(log.contains("part retries 1, offset 5000, download error: operation timed out"));
  EXPECT_EQ(ranges_of(server.requests()),
            (std::vector<std::string>{"bytes=0-0", "bytes=0-19999", "bytes=5000-19999"}));
}

TEST_F(Engine, SecondDownloadReplacesTheFile) {
  test::write_file(dir_ / "r.bin", std::string(50'000, 'x'));
  FaultServer server({.routes = {{"/r.bin", {{"body", "fresh"}}}}});
  ASSERT_TRUE(server.ok());
  auto path = download(server.url("/r.bin"));
  ASSERT_TRUE(path);
  EXPECT_EQ(read_file(*path), "fresh");
}

TEST_F(Engine, UncreatableFileIsADownloadError) {
  FaultServer server({.routes = {{"/u.bin", {{"body", "data"}}}}});
  ASSERT_TRUE(server.ok());
  auto http = client();
  auto path =
      download_file("app", server.url("/u.bin"), (dir_ / "missing").string(), *http, {}, run_);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().text(), "download error");
  EXPECT_EQ(ranges_of(server.requests()), std::vector<std::string>{"bytes=0-0"});  // the probe only
}

TEST_F(Engine, AddressWithoutFileNameFailsWithoutRequest) {
  FaultServer server;
  ASSERT_TRUE(server.ok());
  auto path = download(server.url("/dir/"));
  ASSERT_FALSE(path);
  EXPECT_NE(path.error().text().find("names no file"), std::string::npos);
  EXPECT_TRUE(server.requests().empty());
}

// download_part alone against answers that must never become file content: the part fails with
// the cause, the file stays untouched, and only a status a retry can cure (5xx) is asked again.
TEST_F(Engine, RefusedPartResponsesWriteNothing) {
  struct Case {
    const char* name;
    nlohmann::json route;
    std::uint64_t start;
    std::uint64_t end;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"500 error page", {{"status", 500}, {"body", "<h1>error</h1>"}}, 1000, 1999, 3},
      {"416 past the end", {{"body_size", 1000}}, 5000, 5999, 1},
      {"200 for a later part", {{"body_size", 3000}, {"ignore_range", true}}, 1000, 1999, 1},
  };
  auto http = client(500ms);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server({.routes = {{"/p.bin", c.route}}});
    ASSERT_TRUE(server.ok());
    const auto path = dir_ / "p.bin";
    auto file = FileStorage::create(path);
    ASSERT_TRUE(file);
    auto [tx, rx] = make_channel<ProgressMessage>(100);
    Result<std::uint64_t> result = fail("not run");
    {
      ProgressCounter counter("p", std::move(tx));
      result = download_part(*http, server.url("/p.bin"), {}, {c.start, c.end}, *file,
                             {.progress = &counter}, run_);
      EXPECT_EQ(counter.received(), 0u);  // no byte was counted
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::http) << result.error().detail;
    EXPECT_EQ(rx.receive(), std::nullopt);  // no byte was reported
    file->reset();
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    const std::string expected_range =
        "bytes=" + std::to_string(c.start) + "-" + std::to_string(c.end);
    EXPECT_EQ(ranges_of(server.requests()), std::vector<std::string>(c.requests, expected_range));
  }
}

// A 206 that names another range than the one asked for is a fault of that answer: asked again
// once, then once without Range, the part taking its bytes out of the whole file. Only what the
// part asked for is written, and nothing at all when no answer fits.
TEST_F(Engine, WrongContentRangeIsAskedAgainThenTakenFromTheWholeFile) {
  struct Case {
    const char* name;
    nlohmann::json route;
    std::vector<std::string> ranges;  // the Range of each request, "-" for none
    bool succeeds;
  };
  const std::string asked = "bytes=1000-1999";
  const std::vector<Case> cases = {
      {"wrong once", {{"content_range", "bytes 0-999/3000"}, {"times", 1}}, {asked, asked}, true},
      {"always wrong", {{"content_range", "bytes 0-999/3000"}}, {asked, asked, "-"}, true},
      {"unreadable", {{"content_range", "bytes x-y/3000"}}, {asked, asked, "-"}, true},
      // Even the plain request is answered with a 206 for another range: nothing fits.
      {"every answer a wrong 206",
       {{"status", 206}, {"content_range", "bytes 0-999/3000"}},
       {asked, asked, "-"},
       false},
  };
  auto http = client(500ms);
  const std::string content = pattern_bytes(3000);
  test::TempDir root("kestrel-fault-root");
  test::write_file(root / "p.bin", content);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server({.root = root.path(), .routes = {{"/p.bin", c.route}}});
    ASSERT_TRUE(server.ok());
    const auto path = dir_ / "p.bin";
    auto file = FileStorage::create(path);
    ASSERT_TRUE(file);
    ProgressCounter counter("p", std::nullopt);
    auto result = download_part(*http, server.url("/p.bin"), {}, {1000, 1999}, *file,
                                {.progress = &counter}, run_);
    file->reset();
    EXPECT_EQ(ranges_of(server.requests()), c.ranges);
    if (c.succeeds) {
      ASSERT_TRUE(result) << result.error().detail;
      EXPECT_EQ(*result, 2000u);
      const std::string written = read_file(path);
      ASSERT_EQ(written.size(), 2000u);
      EXPECT_TRUE(written.substr(1000) == content.substr(1000, 1000));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, ErrorKind::http) << result.error().detail;
      EXPECT_EQ(std::filesystem::file_size(path), 0u);
    }
  }
}

TEST_F(Engine, ThreeFailedSendsFailThePartQuietly) {
  LogCapture log(log::Level::Debug);
  auto http = client(300ms);
  const std::string url = "http://127.0.0.1:" + std::to_string(test::free_port()) + "/gone.bin";
  auto file = FileStorage::create(dir_ / "gone.bin");
  ASSERT_TRUE(file);
  auto [tx, rx] = make_channel<ProgressMessage>(100);
  ProgressCounter counter("gone", std::move(tx));
  auto result = download_part(*http, url, {}, {0, 99}, *file, {.progress = &counter}, run_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::network) << result.error().detail;
  EXPECT_TRUE(log.contains("end download " + url + " part: 0-99"));
  EXPECT_FALSE(log.contains("part retries"));
}

TEST_F(Engine, ClosedProgressChannelStopsThePart) {
  FaultServer server({.routes = {{"/c.bin", {{"body_size", 100'000}}}}});
  ASSERT_TRUE(server.ok());
  auto http = client();
  auto file = FileStorage::create(dir_ / "c.bin");
  ASSERT_TRUE(file);
  auto [tx, rx] = make_channel<ProgressMessage>(1);
  { auto drop = std::move(rx); }
  ProgressCounter counter("c", std::move(tx));
  auto result = download_part(*http, server.url("/c.bin"), {}, {0, 99'999}, *file,
                              {.progress = &counter}, run_);
  EXPECT_FALSE(result);
  EXPECT_EQ(server.requests().size(), 1u);  // no retry
}

// The smallest files: a 1-byte file's last byte is 0, a real end ("bytes=0-0"), and an empty
// file needs no request beyond the probe, which nginx refuses with 416 and "bytes */0".
TEST_F(Engine, OneByteAndEmptyFiles) {
  test::TempDir root("kestrel-nginx-root");
  test::write_file(root / "one.bin", "x");
  test::write_file(root / "empty.bin", "");
  NginxServer nginx({.root = root.path()});
  ASSERT_TRUE(nginx.ok());
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> ranges;
  };
  const std::vector<Case> cases = {
      {"one.bin", "x", {" bytes=0-0", " bytes=0-0"}},
      {"empty.bin", "", {" bytes=0-0"}},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ProgressMessage> progress;
    auto path = download(nginx.http_url(std::string("/") + c.name), 2s, &progress);
    ASSERT_TRUE(path) << path.error().text() << " " << path.error().detail;
    EXPECT_EQ(read_file(*path), c.content);
    EXPECT_EQ(progress.back(), (ProgressMessage{"app", c.content.size()}));
    const auto lines = nginx.access_log_lines(seen + c.ranges.size());
    ASSERT_EQ(lines.size(), seen + c.ranges.size());
    for (std::size_t i = 0; i < c.ranges.size(); ++i) {
      EXPECT_TRUE(lines[seen + i].ends_with(c.ranges[i])) << lines[seen + i];
    }
    seen = lines.size();
  }
}

// A partial file whose control file matches the probe goes on with If-Range; a server whose file
// changed meanwhile answers 200 with the whole file, and the download starts again from zero.
TEST_F(Engine, IfRangeAnsweredWithTheWholeFileStartsAgainFromZero) {
  constexpr std::uint64_t kSize = 100'000;
  FaultServer server(
      {.routes = {
           {"/v.bin",
            {{"body_size", kSize}, {"headers", {{"ETag", "\"v1\""}}}, {"ignore_range", true}}}}});
  ASSERT_TRUE(server.ok());
  const auto path = dir_ / "v.bin";
  test::write_file(path, std::string(kSize / 2, 'o'));  // an older version's first half
  ResumeRecord record{server.url("/v.bin"), kSize, "\"v1\"", "", {{0, kSize - 1, kSize / 2}}};
  test::write_file(control_path(path), to_json(record));
  LogCapture log(log::Level::Info);

  auto got = download(server.url("/v.bin"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(read_file(path) == pattern_bytes(kSize));
  EXPECT_FALSE(std::filesystem::exists(control_path(path)));
  EXPECT_TRUE(log.contains("resume download app at 50000 of 100000 bytes"));
  EXPECT_TRUE(log.contains("the file of app changed on the server; download again from zero"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);  // probe, resumed part, probe, whole part
  EXPECT_EQ(requests[1].header("Range"), "bytes=50000-99999");
  EXPECT_EQ(requests[1].header("If-Range"), "\"v1\"");
  EXPECT_EQ(requests[3].header("Range"), "bytes=0-99999");
  EXPECT_EQ(requests[3].header("If-Range"), std::nullopt);
}

// Control files that cannot be trusted are ignored: the download starts from zero without
// If-Range, and the file is the server's.
TEST_F(Engine, UntrustedControlFileStartsFromZero) {
  constexpr std::uint64_t kSize = 100'000;
  FaultServer server(
      {.routes = {{"/w.bin", {{"body_size", kSize}, {"headers", {{"ETag", "\"v2\""}}}}}}});
  ASSERT_TRUE(server.ok());
  const auto path = dir_ / "w.bin";
  const std::string url = server.url("/w.bin");
  auto record = [&](std::string u, std::uint64_t size, std::string etag, std::uint64_t offset) {
    return to_json(ResumeRecord{u, size, etag, "", {{0, size - 1, offset}}});
  };
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not JSON", "{\"url\": \"half"},
      {"another address", record(url + "?t=2", kSize, "\"v2\"", 500)},
      {"another size", record(url, kSize + 1, "\"v2\"", 500)},
      {"another ETag", record(url, kSize, "\"v1\"", 500)},
      {"offset past the part", record(url, kSize, "\"v2\"", kSize + 5)},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    test::write_file(path, std::string(kSize / 2, 'o'));
    test::write_file(control_path(path), text);
    const auto before = server.requests().size();
    auto got = download(url);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(read_file(path) == pattern_bytes(kSize));
    EXPECT_FALSE(std::filesystem::exists(control_path(path)));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests.back().header("Range"), "bytes=0-99999");
    EXPECT_EQ(requests.back().header("If-Range"), std::nullopt);
  }
}

// A matching control file beside a partial file that is a link: the link's target is never
// written, and the download starts from zero into a file of its own.
TEST_F(Engine, PartialFileThatIsALinkStartsFromZero) {
  constexpr std::uint64_t kSize = 100'000;
  FaultServer server(
      {.routes = {{"/l.bin", {{"body_size", kSize}, {"headers", {{"ETag", "\"v1\""}}}}}}});
  ASSERT_TRUE(server.ok());
  const auto path = dir_ / "l.bin";
  const auto precious = dir_ / "precious.txt";
  test::write_file(precious, std::string(kSize / 2, 'p'));
  std::filesystem::create_symlink(precious, path);
  test::write_file(control_path(path),
                   to_json(ResumeRecord{
                       server.url("/l.bin"), kSize, "\"v1\"", "", {{0, kSize - 1, kSize / 2}}}));
  auto got = download(server.url("/l.bin"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_TRUE(read_file(path) == pattern_bytes(kSize));
  EXPECT_EQ(read_file(precious), std::string(kSize / 2, 'p'));
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().header("Range"), "bytes=0-99999");
}

}  // namespace
}  // namespace kestrel::download_test
