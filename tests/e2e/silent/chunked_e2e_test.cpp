// A release in its chunked form, end to end: made by `kestrel-feed make --chunked`, served by
// nginx on loopback, installed by the real `kestrel --silent`: cold, as an update seeded from the
// installed copy, from a server with a damaged chunk, and after a kill in the middle.
#include <signal.h>

#include <functional>
#include <map>
#include <random>
#include <sstream>

#include <fmt/format.h>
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
  TempDir work{"kestrel-e2e-src"};  // what was packed: work/app and work/ff
  std::string app_file = "Tamrisk-Clipway-1.2.0.app.7z";

  Release(int files, const std::map<int, unsigned>& seeds = {}) {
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

  // The chunked forms alone, addressed relative to the feed, as a release kept on disk has them.
  void pack() const {
    const auto made = test::run_feed_tool(
        {"make", dir.path().string(), "--version", "1.2.0", "--chunked", "--chunk-level", "3"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }

  fs::path stream() const { return dir / "Tamrisk-Clipway-1.2.0.app.kstream"; }
  fs::path bundle() const { return work / "app/Tamrisk Clipway.app"; }
};

// Every file, folder and link below `root`, with its bytes or its target.
std::map<std::string, std::string> contents(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = e.path().lexically_relative(root).generic_string();
    if (e.is_symlink()) {
      out[rel] = "link to " + fs::read_symlink(e.path()).string();
    } else {
      out[rel] = e.is_regular_file() ? test::read_file(e.path()) : std::string("folder");
    }
  }
  return out;
}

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

// One byte of `file`, in its middle, changed.
void flip_middle_byte(const fs::path& file) {
  std::string body = test::read_file(file);
  body[body.size() / 2] ^= 0x04;
  test::write_file(file, body);
}

// A first install from an administrator's cache folder that holds no feed, only what an older
// release left: its chunked files, or its bundle unpacked. Every byte installed is the new
// release's, the cache is only read, and the server sends little more than what changed.
TEST_F(ChunkedInstall, AFirstInstallSeedsFromTheOfflineCacheFolder) {
  Release old_release(30);
  old_release.pack();
  const auto copy_chunked = [&](const fs::path& cache) {
    for (const char* name :
         {"Tamrisk-Clipway-1.2.0.app.kstream", "Tamrisk-Clipway-1.2.0.app.kindex",
          "ffmpeg-6.1.kstream", "ffmpeg-6.1.kindex"}) {
      fs::copy_file(old_release.dir / name, cache / name);
    }
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path& cache)> fill;
    std::string seed;    // the seed the log must name, in the cache
    std::string logged;  // what the log must say of it
    bool component_from_cache = false;
  };
  const std::vector<Case> cases = {
      {"the chunked files of an older release", copy_chunked, "Tamrisk-Clipway-1.2.0.app.kstream",
       ": seeds ", true},
      {"an older release unpacked",
       [&](const fs::path& cache) {
         fs::copy(old_release.bundle(), cache / "Tamrisk Clipway.app",
                  fs::copy_options::recursive | fs::copy_options::copy_symlinks);
       },
       "Tamrisk Clipway.app", ": seeds ", false},
      {"chunked files with a damaged chunk",
       [&](const fs::path& cache) {
         copy_chunked(cache);
         flip_middle_byte(cache / "Tamrisk-Clipway-1.2.0.app.kstream");
       },
       "Tamrisk-Clipway-1.2.0.app.kstream", ": 1 of its chunks do not match its index", true},
  };
  Release release(30, {{4, 1004}, {22, 1022}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home("kestrel-e2e-home");
    TempDir cache("kestrel-e2e-offline-cache");
    c.fill(cache.path());
    const auto cached = contents(cache.path());
    const fs::path policy =
        home.write("policy.json", nlohmann::json{{"offlineCache", cache.path()}}.dump());
    test::NginxServer nginx({.root = release.dir.path()});
    ASSERT_TRUE(nginx.ok());
    release.publish(nginx);
    const RunResult run = install_from(home.path(), nginx, {"--policy", policy.string()});
    ASSERT_EQ(run.code, 0) << run.err << run.out;
    EXPECT_EQ(contents(home / "Applications/Tamrisk Clipway.app"), contents(release.bundle()));
    EXPECT_EQ(contents(cache.path()), cached) << "a seed is only read";
    const std::uint64_t stream = fs::file_size(release.stream());
    const std::uint64_t fetched = served(nginx, ".app.kstream");
    EXPECT_GT(fetched, 0U) << "two files changed";
    EXPECT_LT(fetched, stream / 5);
    EXPECT_EQ(served(nginx, ".7z"), 0U);
    if (c.component_from_cache) {
      EXPECT_EQ(served(nginx, "ffmpeg-6.1.kstream"), 0U);
    }
    const std::string log = test::read_file(log_file(home.path()));
    EXPECT_TRUE(contains(log, "offline cache " + (cache / c.seed).string() + c.logged)) << log;
  }
}

// A first install beside other bundles of the maker that the product names: one below the home
// folder holding a third of the release's files under other names, one found by its name alone
// in the home's Applications with one file that differs, and one that is a link to a copy
// elsewhere, which is not read through.
TEST_F(ChunkedInstall, AFirstInstallSeedsFromBundlesTheProductNames) {
  Release release(30);
  constexpr std::uint64_t kFile = 200000;
  TempDir elsewhere("kestrel-e2e-elsewhere");
  struct Case {
    std::string name;
    std::string bundle;  // below home/Applications
    std::function<void(const fs::path& bundle)> make;
    std::function<void(std::uint64_t fetched, std::uint64_t stream)> check;
  };
  const std::vector<Case> cases = {
      {"another product holding a third of the files", "Tamrisk Other.app",
       [&](const fs::path& bundle) {
         test::write_file(bundle / "Contents/Info.plist", "<plist>other</plist>\n");
         for (int i = 0; i < 10; ++i) {
           test::write_file(bundle / "Contents/Shared" / fmt::format("x{}", i),
                            noise(kFile, static_cast<unsigned>(i + 1)));
         }
       },
       [&](std::uint64_t fetched, std::uint64_t stream) {
         // Ten files' chunks came from disk; only the merge of a short gap may add to the rest.
         EXPECT_LE(fetched + 10 * kFile, stream + 64 * 1024);
         EXPECT_GT(fetched, stream / 2);
       }},
      {"a bundle found by its name, one of its files different", "Tamrisk Third.app",
       [&](const fs::path& bundle) {
         fs::create_directories(bundle.parent_path());
         fs::copy(release.bundle(), bundle,
                  fs::copy_options::recursive | fs::copy_options::copy_symlinks);
         flip_middle_byte(bundle / "Contents/Resources/data107.bin");
       },
       [&](std::uint64_t fetched, std::uint64_t stream) {
         EXPECT_GT(fetched, 0U);
         EXPECT_LT(fetched, stream / 5);
       }},
      {"a link to a bundle elsewhere", "Tamrisk Other.app",
       [&](const fs::path& bundle) {
         fs::copy(release.bundle(), elsewhere / "Copy.app",
                  fs::copy_options::recursive | fs::copy_options::copy_symlinks);
         fs::create_directories(bundle.parent_path());
         fs::create_directory_symlink(elsewhere / "Copy.app", bundle);
       },
       [&](std::uint64_t fetched, std::uint64_t stream) { EXPECT_EQ(fetched, stream); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home("kestrel-e2e-home");
    const fs::path bundle = home / "Applications" / c.bundle;
    c.make(bundle);
    const auto before = contents(home / "Applications");
    test::NginxServer nginx({.root = release.dir.path()});
    ASSERT_TRUE(nginx.ok());
    release.publish(nginx);
    const RunResult run =
        run_kestrel(home.path(), {"--silent", "--feed-url", nginx.https_url("/latest-mac.yml")},
                    {.binary = KESTREL_SEEDING_BINARY});
    ASSERT_EQ(run.code, 0) << run.err << run.out;
    EXPECT_EQ(contents(home / "Applications/Tamrisk Clipway.app"), contents(release.bundle()));
    auto after = contents(home / "Applications");
    std::erase_if(after, [](const auto& e) { return e.first.starts_with("Tamrisk Clipway.app"); });
    EXPECT_EQ(after, before) << "a seed is only read";
    c.check(served(nginx, ".app.kstream"), fs::file_size(release.stream()));
    EXPECT_EQ(served(nginx, ".7z"), 0U);
    const std::string log = test::read_file(log_file(home.path()));
    EXPECT_TRUE(contains(log, "bundle named by the product " + bundle.string())) << log;
  }
}

}  // namespace
}  // namespace kestrel::e2e
