// The real installer behind a link that loses every other request (a flaky hotspot or proxy): each
// lost request costs a short wait, never the run, and hardly a byte is fetched twice.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.h"
#include "system/process.h"

namespace kestrel::e2e {
namespace {

using test::TempDir;

// A feed whose application archive is large enough for four parts, stored (not compressed) so
// that making it takes no time, with two small support components.
struct LargeFeed {
  TempDir dir{"kestrel-flaky-feed"};
  std::string app_file = "Tamrisk-Clipway-1.2.0.app.7z";

  LargeFeed() {
    TempDir work("kestrel-flaky-src");
    make_app_bundle(work / "app");
    pad_app_bundle(work / "app", std::size_t{34} << 20, 7);
    const std::vector<std::string> argv = {
        "7z", "a", "-snl", "-bd", "-mx0", (dir / app_file).string(), "Tamrisk Clipway.app"};
    auto made = run_process(argv, {.working_dir = work / "app"});
    EXPECT_TRUE(made && made->success());
    test::write_file(work / "ff/ffmpeg/bin/ffmpeg", "#!/bin/sh\necho ffmpeg\n");
    make_7z(work / "ff", dir / "ffmpeg-6.1.7z");
    test::write_file(work / "nm/node_modules/left-pad/index.js", "module.exports = 1;\n");
    make_7z(work / "nm", dir / "node_modules-2.0.1.7z");
  }
  void write(const std::string& base_url) {
    write_feed(
        dir.path(), "1.2.0", app_file,
        {{"ffmpeg", "6.1", "ffmpeg-6.1.7z"}, {"node_modules", "2.0.1", "node_modules-2.0.1.7z"}},
        base_url);
  }
  // What the answered requests asked for: each Range's bytes, or the whole file without one.
  std::uint64_t served(const std::vector<test::RecordedRequest>& requests) const {
    std::uint64_t total = 0;
    for (const auto& r : requests) {
      const fs::path file = dir / r.path.substr(1);
      if (r.raw.value("dropped", false) || !fs::is_regular_file(file)) {
        continue;
      }
      total += r.bytes_asked(fs::file_size(file));
    }
    return total;
  }
  std::uint64_t size() const {
    std::uint64_t total = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      total += entry.file_size();
    }
    return total;
  }
};

class FlakyLink : public IsolatedRun {};

TEST_F(FlakyLink, InstallsBehindALinkThatDropsEveryOtherRequest) {
  LargeFeed feed;
  for (const char* how : {"close", "reset"}) {
    SCOPED_TRACE(how);
    test::FaultServer server({.root = feed.dir.path(),
                              .routes = {{"/*", {{"drop_every", 2}, {"drop_how", how}}}},
                              .https = true});
    ASSERT_TRUE(server.ok());
    feed.write(server.url("/"));
    std::size_t seen = 0;
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      TempDir home("kestrel-flaky-home");
      const RunResult run =
          run_kestrel(home.path(), {"--silent", "--feed-url", server.url("/latest-mac.yml")});
      ASSERT_EQ(run.code, 0) << run.err << run.out << "\n--- log:\n"
                             << test::read_file(log_file(home.path()));
      EXPECT_TRUE(
          fs::exists(home / "Applications/Tamrisk Clipway.app/Contents/Resources/padding.bin"));
      const auto all = server.requests();
      const std::vector<test::RecordedRequest> requests(all.begin() + seen, all.end());
      seen = all.size();
      EXPECT_GT(std::count_if(requests.begin(), requests.end(),
                              [](const auto& q) { return q.raw.value("dropped", false); }),
                0);
      EXPECT_LE(feed.served(requests), feed.size() * 11 / 10);
    }
  }
}

}  // namespace
}  // namespace kestrel::e2e
