#include "app/run_result.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_servers.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;

TEST(RunResult, WritesEveryFieldAScriptReads) {
  RunResult r;
  r.exit_code = 3;
  r.outcome = "failed";
  r.kind = "network";
  r.message = "Download failed";
  r.cause = "Connection refused: https://dl.example.com/x.7z";
  r.feed_url = "https://bob:hunter2@dl.example.com/latest-mac.yml?t=1";
  r.version = "1.2.0";
  r.install_path = "/home/u/Applications/App.app";
  r.components = {{"ffmpeg", "7.0", "/home/u/.local/share/App/com.app/ffmpeg"}};
  r.bytes_downloaded = 1234;
  r.bytes_reused = 99;
  r.duration_seconds = 2.5;
  r.log_path = "/home/u/Library/Logs/x/installer.log";
  const auto doc = nlohmann::json::parse(run_result_json(r));
  EXPECT_EQ(doc["format"], 1);
  EXPECT_EQ(doc["exit_code"], 3);
  EXPECT_EQ(doc["kind"], "network");
  EXPECT_EQ(doc["feed_url"].get<std::string>().find("hunter2"), std::string::npos);
  EXPECT_NE(doc["feed_url"].get<std::string>().find("dl.example.com/latest-mac.yml"),
            std::string::npos);
  EXPECT_EQ(doc["components"][0]["role"], "ffmpeg");
  EXPECT_EQ(doc["bytes_reused"], 99);
  EXPECT_EQ(doc["duration_seconds"], 2.5);

  RunResult ok;
  ok.outcome = "installed";
  EXPECT_TRUE(nlohmann::json::parse(run_result_json(ok))["kind"].is_null());
}

TEST(RunResult, ReplacesALinkPlantedAtItsPathInsteadOfWritingThroughIt) {
  test::TempDir dir;
  const fs::path victim = dir.write("victim.txt", "keep me");
  fs::create_symlink(victim, dir / "result.json");
  RunResult r;
  r.outcome = "installed";
  ASSERT_TRUE(write_run_result(dir / "result.json", r));
  EXPECT_EQ(test::read_file(victim), "keep me");
  EXPECT_FALSE(fs::is_symlink(dir / "result.json"));
  EXPECT_EQ(nlohmann::json::parse(test::read_file(dir / "result.json"))["outcome"], "installed");
}

}  // namespace
}  // namespace kestrel
