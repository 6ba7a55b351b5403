#include "app/silent.h"

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "fake_services.h"
#include "install/events.h"
#include "support/test_servers.h"

namespace kestrel {
namespace {

std::string read_stream(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
    text.append(buffer, n);
  }
  return text;
}

TEST(SilentProgress, SpeedReadsLikeThePage) {
  EXPECT_EQ(format_speed(512 * 1024, 1), "512.00 KB/s");
  EXPECT_EQ(format_speed(1000 * 1024, 1), "1000.00 KB/s");
  EXPECT_EQ(format_speed(1.25 * 1024 * 1024 * 2, 2), "1.25 MB/s");
  EXPECT_EQ(format_speed(100, 0), "0.00 KB/s");
}

TEST(SilentProgress, BarShowsPercentSpeedAndStep) {
  EXPECT_EQ(render_progress(50.0, "1.25 MB/s", "Downloading...", 10),
            "[#####-----]  50.0%  1.25 MB/s  Downloading...");
  EXPECT_EQ(render_progress(std::nullopt, "", "Reading the feed...", 4),
            "[----]    --%  Reading the feed...");
  EXPECT_EQ(render_progress(250.0, "", "x", 4), "[####] 100.0%  x");
}

struct SilentRun : ::testing::Test {
  std::shared_ptr<test::FakeWorld> world = std::make_shared<test::FakeWorld>();
  SilentHandle handle;
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  PageConfig page{"Tamrisk Clipway",
                  "com.tamrisk.clipway",
                  "Tamrisk",
                  "video",
                  "halcyra",
                  "tamrisk",
                  "https://dl.tamrisk.example/clipway-for-mac/latest-mac.yml"};
  ~SilentRun() override {
    std::fclose(out);
    std::fclose(err);
  }
  int drive(AppServices services) {
    Dispatcher dispatcher(handle, std::move(services));
    return drive_installation(dispatcher, handle, page, SilentOutput{out, err, false});
  }
};

TEST_F(SilentRun, SuccessFollowsThePageFlow) {
  test::ScopedEnv trace("TRACE_URL", std::nullopt);
  world->run = [](const InstallRequest&, AppHandle& app) -> Result<void> {
    emit_state(app, InstallState::Parsing);
    emit_state(app, InstallState::Downloading, std::nullopt, 0.0, 0);
    for (int i = 1; i <= 4; ++i) {
      emit_state(app, InstallState::Downloading, std::nullopt, i * 25.0, 4000);
    }
    emit_state(app, InstallState::Installing, "node_modules", 0.0, 4000);
    emit_state(app, InstallState::Installing, "installer");
    return {};
  };
  EXPECT_EQ(drive(test::fake_services(world, {"kestrel", "--silent"})), 0);
  ASSERT_EQ(world->runs.size(), 1u);
  EXPECT_EQ(world->runs[0].feed_url, page.feed_url);
  EXPECT_EQ(world->runs[0].business, "video");
  EXPECT_EQ(world->runs[0].install_dir, "");
  const std::string dev = "0a1b2c3d-0000-4000-8000-000000000000";
  const std::vector<std::string> expected = {"startup|com.tamrisk.clipway|" + dev + "|video|",
                                             "parse|com.tamrisk.clipway|" + dev + "|video|",
                                             "download|com.tamrisk.clipway|" + dev + "|video|",
                                             "install|com.tamrisk.clipway|" + dev + "|video|",
                                             "success|com.tamrisk.clipway|" + dev + "|video|"};
  EXPECT_EQ(world->statistics, expected);
  EXPECT_TRUE(world->extra_info.empty()) << "no --source, no extra info";
  const std::string text = read_stream(out);
  EXPECT_NE(text.find(" 50.0%"), std::string::npos) << text;
  EXPECT_NE(text.find("Installing node_modules, please be patient..."), std::string::npos);
  EXPECT_NE(text.find("Completing final setup"), std::string::npos);
  EXPECT_NE(text.find("/Applications/Tamrisk Clipway.app\n"), std::string::npos) << text;
  EXPECT_EQ(read_stream(err), "");
}

TEST_F(SilentRun, FailureReportsErrorWithItsTextAndExitsOne) {
  world->run = [](const InstallRequest&, AppHandle& app) -> Result<void> {
    emit_state(app, InstallState::Parsing);
    return fail("Failed to parse yml");
  };
  EXPECT_EQ(drive(test::fake_services(world)), 1);
  ASSERT_FALSE(world->statistics.empty());
  EXPECT_EQ(world->statistics.back().substr(0, 6), "error|");
  EXPECT_EQ(world->statistics.back().substr(world->statistics.back().rfind('|') + 1),
            "Failed to parse yml");
  EXPECT_EQ(read_stream(err), "installation failed: Failed to parse yml\n");
  EXPECT_TRUE(world->opened.empty());
}

TEST_F(SilentRun, SourceIsRecordedAsExtraInfoAfterSuccess) {
  EXPECT_EQ(drive(test::fake_services(world, {"kestrel", "--source", "mail \"x\""})), 0);
  EXPECT_EQ(world->extra_info,
            std::vector<std::string>{R"(Tamrisk Clipway|{"source":"mail \"x\""})"});
}

TEST_F(SilentRun, TraceUrlGetsStateAndNocache) {
  test::ScopedEnv trace("TRACE_URL", "https://t.example/p");
  std::vector<std::string> scripts;
  Dispatcher dispatcher(handle, test::fake_services(world));
  // SilentHandle has no windows; the url still reaches the command, which logs it.
  test::LogCapture log(log::Level::Info);
  EXPECT_EQ(drive_installation(dispatcher, handle, page, SilentOutput{out, err, false}), 0);
  EXPECT_TRUE(
      log.contains("postStateToTracker Startup,  https://t.example/p?state=Startup&nocache="))
      << log.text();
  EXPECT_TRUE(
      log.contains("postStateToTracker Success,  https://t.example/p?state=Success&nocache="));
}

}  // namespace
}  // namespace kestrel
