// Hostile servers against the whole silent run (feed, downloads, unpacking, the terminal output),
// in process so that the run's budgets can be short: whatever a server does, the run ends with
// the exit code and kind of its cause and names the host, and a stall is announced once on the
// terminal before it ends the run. No row depends on how fast this machine is: the servers are
// slower than any budget by far, or not slow at all.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/services.h"
#include "app/silent.h"
#include "core/settings.h"
#include "e2e_support.h"
#include "in_process_run.h"

namespace kestrel::e2e {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// A port whose connects never complete: its listening socket's queue is full and never
// accepted from, so the kernel drops every further handshake.
class BlackHole {
 public:
  BlackHole() {
    if (!listener_.ok()) {
      return;
    }
    const auto& addr = listener_.address();
    for (int i = 0; i < 4; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      (void)::connect(c, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(c);
    }
  }
  ~BlackHole() {
    for (int c : fillers_) {
      ::close(c);
    }
  }
  bool ok() const { return listener_.ok(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(listener_.port()); }

 private:
  LoopbackListener listener_{0};
  std::vector<int> fillers_;
};

using Outcome = InProcessRun;

// One silent run of the real installer with short budgets.
Outcome run_silent_with(const std::string& feed_url, const fs::path& home) {
  test::ScopedEnv env_home("HOME", home.string());
  test::ScopedEnv env_xdg("XDG_DATA_HOME", std::nullopt);
  test::ScopedEnv env_feed("FEED_URL", std::nullopt);
  Settings settings = in_process_settings();
  settings.stall_budget = 3s;
  settings.low_speed_limit = 1024;
  settings.low_speed_window = 2s;
  settings.waiting_after = 1s;
  return run_silent_in_process(settings, feed_url);
}

// A feed folder with the application archive beside the feed.
struct HostileFeed {
  TempDir dir{"kestrel-stall-feed"};
  std::string app_file = "Tamrisk-Clipway-1.2.0.app.7z";
  HostileFeed() { make_app_archive(dir / app_file); }
  void write(const std::string& base_url) {
    write_app_feed(dir.path(), "1.2.0", app_file, base_url);
  }
};

TEST(SilentStall, HostileServersEndTheRunWithTheirCause) {
  HostileFeed feed;
  BlackHole hole;
  ASSERT_TRUE(hole.ok());
  struct Row {
    std::string name;
    std::string path;  // the route that misbehaves
    nlohmann::json route;
    int code;
    // In standard error. A stall reads "no data received from {host}" or "less than 1024
    // bytes/s received from {host}", as the host was mostly silent or slow: either holds.
    std::string cause;
    bool waits;  // a stall: "Waiting for {host}…" comes first
  };
  const std::string app = "/" + feed.app_file;
  const std::vector<Row> rows = {
      {"the archive's server accepts and never answers",
       app,
       {{"stall_before_headers", 100}},
       3,
       "received from",
       true},
      {"the archive drips a byte every 2 s",
       app,
       {{"drip", {{"chunk", 1}, {"interval", 2}}}},
       3,
       "received from",
       true},
      {"the feed drips a byte a second",
       "/latest-mac.yml",
       {{"drip", {{"chunk", 1}, {"interval", 1}}}},
       3,
       "received from",
       false},
      {"the archive's host asks to come back in an hour",
       app,
       {{"status", 503}, {"headers", {{"Retry-After", "3600"}}}, {"body", "later"}},
       3,
       "asked to wait 3600 seconds",
       false},
      {"the archive's host asks to come back in a second, once",
       app,
       {{"status", 429}, {"headers", {{"Retry-After", "1"}}}, {"body", "later"}, {"times", 1}},
       0,
       "",
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::FaultServer server({.root = feed.dir.path(), .routes = {{row.path, row.route}}});
    ASSERT_TRUE(server.ok());
    feed.write(server.url("/"));
    TempDir home("kestrel-stall-home");
    const Outcome run = run_silent_with(server.url("/latest-mac.yml"), home.path());
    EXPECT_EQ(run.code, row.code) << run.err;
    if (row.code == 0) {
      continue;
    }
    EXPECT_TRUE(contains(run.err, row.cause)) << run.err;
    EXPECT_TRUE(contains(run.err, server.host())) << run.err;
    if (row.waits) {
      EXPECT_TRUE(contains(run.out, "Waiting for " + server.host() + "\u2026\n")) << run.out;
    }
  }
  // A host whose connects never complete: the connect time is charged to the run.
  TempDir home("kestrel-stall-home");
  const Outcome run = run_silent_with("http://" + hole.host() + "/latest-mac.yml", home.path());
  EXPECT_EQ(run.code, 3) << run.err;
  EXPECT_TRUE(contains(run.err, "received from " + hole.host())) << run.err;
  EXPECT_TRUE(contains(run.out, "Waiting for " + hole.host() + "\u2026\n")) << run.out;
}

// An archive declared with size 0 (unknown) whose server never stops sending: the download stops
// while the disk still has room, as the server's fault (kind size), not the user's full disk.
TEST(SilentStall, AnEndlessBodyOfUnknownSizeLeavesTheDiskRoom) {
  if (auto problem = isolation_problem()) {
    GTEST_SKIP() << *problem;
  }
  HostileFeed feed;
  test::FaultServer server(
      {.root = feed.dir.path(),
       .routes = {{"/" + feed.app_file,
                   {{"endless", true}, {"ignore_range", true}, {"endless_limit", 512 << 20}}}}});
  ASSERT_TRUE(server.ok());
  feed.write(server.url("/"));
  std::string yml = test::read_file(feed.dir / "latest-mac.yml");
  const auto size_at = yml.find("    size: ");
  yml.replace(size_at, yml.find('\n', size_at) - size_at, "    size: 0");
  test::write_file(feed.dir / "latest-mac.yml", yml);
  TempDir home("kestrel-stall-home");
  TmpfsMount disk(home.path(), "96m");
  ASSERT_TRUE(disk.ok()) << disk.problem();
  const Outcome run = run_silent_with(server.url("/latest-mac.yml"), home.path());
  EXPECT_EQ(run.code, 5) << run.err;
  EXPECT_TRUE(contains(run.err, "unknown length")) << run.err;
  std::error_code ec;
  const auto space = fs::space(home.path(), ec);
  EXPECT_GE(space.available, 16u << 20) << "the disk was filled";
}

}  // namespace
}  // namespace kestrel::e2e
