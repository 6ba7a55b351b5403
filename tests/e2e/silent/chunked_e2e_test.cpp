// A release in its chunked form, end to end: made by `kestrel-feed make --chunked`, served by
// nginx on loopback, installed by the real `kestrel --silent`: cold, as an update seeded from the
// installed copy, from a server with a damaged chunk, and after a kill in the middle.
#include <signal.h>

#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "e2e_support.h"
#include "support/feed_tool.h"

namespace kestrel::e2e {
namespace {

using test::TempDir;

std::string noise(std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string out(size, '\0');
  for (char& c : out) {
    c = static_cast<char>(random());
  }
  return out;
}

// A release folder: the demo bundle with `files` data files of 200 KB (file i's content depends
// on seeds[i] when given, else on i), and one support component.
struct Release {
  TempDir dir{"kestrel-e2e-chunked"};
  std::string app_file = "Tamrisk-Clipway-1.2.0.app.7z";

  Release(int files, const std::map<int, unsigned>& seeds = {}) {
    TempDir work("kestrel-e2e-src");
    make_app_bundle(work / "app");
    for (int i = 0; i < files; ++i) {
      const unsigned seed = seeds.count(i) != 0 ? seeds.at(i) : static_cast<unsigned>(i + 1);
      test::write_file(work / "app/Tamrisk Clipway.app/Contents/Resources" /
                           ("data" + std::to_string(100 + i) + ".bin"),
                       noise(200000, seed));
    }
    make_7z(work / "app", dir / app_file);
    test::write_file(work / "ff/ffmpeg/bin/ffmpeg", "#!/bin/sh\necho ffmpeg\n");
    make_7z(work / "ff", dir / "ffmpeg-6.1.7z");
  }

  // The feed and the chunked forms, addresses on `server`.
  void publish(const test::NginxServer& server) const {
    const auto made =
        test::run_feed_tool({"make", dir.path().string(), "--version", "1.2.0", "--chunked",
                             "--chunk-level", "3", "--base-url", server.https_url("/")});
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }

  fs::path stream() const { return dir / "Tamrisk-Clipway-1.2.0.app.kstream"; }
};

// Body bytes nginx sent for paths ending in `suffix`.
std::uint64_t served(const test::NginxServer& server, const std::string& suffix,
                     std::size_t at_least = 0) {
  std::uint64_t total = 0;
  for (const std::string& line : server.access_log_lines(at_least)) {
    std::istringstream words(line);
    std::string method, uri, status;
    std::uint64_t bytes = 0;
    words >> method >> uri >> status >> bytes;
    total += uri.ends_with(suffix) ? bytes : 0;
  }
  return total;
}

// The real installer, silently, from the feed `server` serves.
RunResult install_from(const fs::path& home, const test::NginxServer& server,
                       std::vector<std::string> more = {}) {
  std::vector<std::string> args{"--silent", "--feed-url", server.https_url("/latest-mac.yml")};
  args.insert(args.end(), more.begin(), more.end());
  return run_kestrel(home, args);
}

// Data file `n` of the installed bundle.
std::string installed_data(const fs::path& home, int n) {
  return test::read_file(home / "Applications/Tamrisk Clipway.app/Contents/Resources" /
                         ("data" + std::to_string(100 + n) + ".bin"));
}

class ChunkedInstall : public IsolatedRun {};

TEST_F(ChunkedInstall, AColdInstallUnpacksTheStreamAndNeverFetchesTheArchive) {
  Release release(20);
  test::NginxServer nginx({.root = release.dir.path()});
  ASSERT_TRUE(nginx.ok());
  release.publish(nginx);
  TempDir home("kestrel-e2e-home");
  const RunResult run = install_from(home.path(), nginx);
  ASSERT_EQ(run.code, 0) << run.err << run.out;
  const fs::path app = home / "Applications/Tamrisk Clipway.app/Contents";
  EXPECT_EQ(test::read_file(app / "MacOS/Tamrisk Clipway"), "#!/bin/sh\necho 'Tamrisk Clipway'\n");
  EXPECT_EQ(fs::read_symlink(app / "Frameworks/Clipway Core.framework/Versions/Current"), "A");
  EXPECT_EQ(test::read_file(app / "Resources/data105.bin"), noise(200000, 6));
  // The support component came from its chunked form too.
  EXPECT_EQ(test::read_file(data_dir(home.path()) / "com.tamrisk.clipway/ffmpeg/bin/ffmpeg"),
            "#!/bin/sh\necho ffmpeg\n");
  EXPECT_EQ(served(nginx, ".7z"), 0U);
  EXPECT_EQ(served(nginx, ".app.kstream"), fs::file_size(release.stream()));
  EXPECT_TRUE(contains(test::read_file(log_file(home.path())), "unpack while downloading"));
  // The local copy of the stream went with the rest of the cache.
  EXPECT_EQ(tree(data_dir(home.path()) / "com.tamrisk.clipway/installer-cache"),
            std::vector<std::string>{});
}

TEST_F(ChunkedInstall, AnUpdateFetchesOnlyWhatTheInstalledCopyLacks) {
  TempDir home("kestrel-e2e-home");
  {
    Release old_release(30);
    test::NginxServer nginx({.root = old_release.dir.path()});
    ASSERT_TRUE(nginx.ok());
    old_release.publish(nginx);
    ASSERT_EQ(install_from(home.path(), nginx).code, 0);
  }
  Release release(30, {{4, 1004}, {22, 1022}});
  test::NginxServer nginx({.root = release.dir.path()});
  ASSERT_TRUE(nginx.ok());
  release.publish(nginx);
  const fs::path result = home / "result.json";
  const RunResult run = install_from(home.path(), nginx, {"--result-json", result.string()});
  ASSERT_EQ(run.code, 0) << run.err << run.out;
  EXPECT_EQ(installed_data(home.path(), 4), noise(200000, 1004));
  // Two files of thirty changed: a tenth of the stream is the most an update may fetch.
  EXPECT_LT(served(nginx, ".kstream"), fs::file_size(release.stream()) / 10);
  EXPECT_EQ(served(nginx, ".app.7z"), 0U);
  // The result says so: most of the application came from the installed copy.
  const auto doc = nlohmann::json::parse(test::read_file(result));
  EXPECT_GT(doc["bytes_reused"].get<std::uint64_t>(), doc["bytes_downloaded"].get<std::uint64_t>())
      << doc.dump();
}

TEST_F(ChunkedInstall, ADamagedChunkFailsTheRunAndCommitsNothing) {
  Release release(20);
  test::NginxServer nginx({.root = release.dir.path()});
  ASSERT_TRUE(nginx.ok());
  release.publish(nginx);
  std::string body = test::read_file(release.stream());
  body[body.size() / 2] ^= 0x08;
  test::write_file(release.stream(), body);
  TempDir home("kestrel-e2e-home");
  const RunResult run = install_from(home.path(), nginx);
  EXPECT_EQ(run.code, 5) << run.err << run.out;
  EXPECT_TRUE(contains(run.err, "offset")) << run.err;
  EXPECT_FALSE(fs::exists(home / "Applications/Tamrisk Clipway.app"));
  EXPECT_FALSE(fs::exists(data_dir(home.path()) / "componments.json"));
}

TEST_F(ChunkedInstall, AKilledRunResumesFromTheChunksThatLanded) {
  Release release(40);
  test::NginxServer slow({.root = release.dir.path(), .limit_rate = "1m"});
  ASSERT_TRUE(slow.ok());
  release.publish(slow);
  TempDir home("kestrel-e2e-home");
  const fs::path cache = data_dir(home.path()) / "com.tamrisk.clipway/installer-cache/installer";
  const fs::path landed = cache / "tamrisk-clipway-1.2.0.app.kstream/landed";
  {
    KestrelRun run(home.path(), {"--silent", "--feed-url", slow.https_url("/latest-mac.yml")});
    fs::create_directories(landed.parent_path());
    // Killed once a few chunks are recorded as landed (header 40 bytes, 4 bytes a chunk).
    ASSERT_TRUE(test::wait_for_change_in(
        landed.parent_path(),
        [&] {
          std::error_code ec;
          return fs::file_size(landed, ec) >= 40 + 4 * 8 && !ec;
        },
        std::chrono::seconds(120)));
    ::kill(run.pid(), SIGKILL);
    run.wait();
  }
  const std::uint64_t first = served(slow, ".kstream");
  slow.stop();
  test::NginxServer nginx({.root = release.dir.path()});
  ASSERT_TRUE(nginx.ok());
  release.publish(nginx);
  const RunResult run = install_from(home.path(), nginx);
  ASSERT_EQ(run.code, 0) << run.err << run.out;
  EXPECT_EQ(installed_data(home.path(), 39), noise(200000, 40));
  const std::uint64_t second = served(nginx, ".kstream");
  EXPECT_LT(second, fs::file_size(release.stream()));
  // What the kill cost: at most the chunks in flight on each connection, and what the kernel had
  // buffered for them.
  EXPECT_LE(first + second, fs::file_size(release.stream()) + 4 * (1 << 20));
}

}  // namespace
}  // namespace kestrel::e2e
