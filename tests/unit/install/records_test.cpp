// The record files, byte for byte.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "install/records.h"
#include "support/test_servers.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

LocalComponent component(std::string role, std::string version, std::string md5, std::uint64_t size,
                         std::string path = "/cache/x.7z") {
  LocalComponent c;
  c.role = std::move(role);
  c.version = std::move(version);
  c.md5 = std::move(md5);
  c.path = std::move(path);
  c.size = size;
  return c;
}

TEST(ComponentsJson, ExactBytes) {
  TempDir dir;
  const fs::path comp = dir / "com.tamrisk.clipway";
  fs::create_directories(comp / "node_modules");
  const std::string d = comp.string();

  struct Case {
    std::string name;
    std::vector<LocalComponent> components;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no components", {}, "{}"},
      {"one folder component, empty md5",
       {component("ffmpeg", "6.1", "", 1234)},
       R"({"ffmpeg":{"role":"ffmpeg","version":"6.1","size":1234,"md5":"","path":")" + d +
           R"(/ffmpeg"}})"},
      {"node_modules folder present, later duplicate role wins",
       {component("node_modules", "1", "aa", 1), component("ffmpeg", "1", "bb", 2),
        component("node_modules", "2", "cc", 18446744073709551615ull)},
       R"({"node_modules":{"role":"node_modules","version":"2","size":18446744073709551615,)"
       R"("md5":"cc","path":")" +
           d +
           R"(/node_modules"},"ffmpeg":{"role":"ffmpeg","version":"1","size":2,"md5":"bb",)"
           R"("path":")" +
           d + R"(/ffmpeg"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / "componments.json";
    ASSERT_TRUE(write_components_json(file, comp, c.components).has_value());
    EXPECT_EQ(read_file(file), c.expected);
  }
}

TEST(ComponentsJson, NodeModulesWithoutFolderPointsAtTheAsar) {
  TempDir dir;
  const fs::path comp = dir / "c";
  fs::create_directories(comp);
  test::write_file(comp / "node_modules.asar", "asar");
  // Letter case and extra characters make other roles: they keep the folder path.
  std::vector<LocalComponent> list{component("node_modules", "3", "m", 9),
                                   component("Node_modules", "3", "m", 9),
                                   component("node_modules2", "3", "m", 9)};
  auto text = components_json_text(comp, list);
  EXPECT_NE(text.find(R"("path":")" + (comp / "node_modules.asar").string() + "\""),
            std::string::npos);
  EXPECT_NE(text.find(R"("path":")" + (comp / "Node_modules").string() + "\""), std::string::npos);
  EXPECT_NE(text.find(R"("path":")" + (comp / "node_modules2").string() + "\""), std::string::npos);
}

TEST(ComponentsJson, RewritesAndReportsWriteErrors) {
  TempDir dir;
  const fs::path file = dir / "componments.json";
  test::write_file(file, std::string(4096, 'x'));
  ASSERT_TRUE(write_components_json(file, dir.path(), {}).has_value());
  EXPECT_EQ(read_file(file), "{}");

  auto missing_dir = write_components_json(dir / "no/such/componments.json", dir.path(), {});
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_NE(missing_dir.error().text().find("No such file or directory"), std::string::npos);
}

TEST(ComponentsJson, RecordJsonForm) {
  LocalComponent c = component("r", "v", "m", 7);
  c.path.reset();
  EXPECT_EQ(to_json(c).dump(), R"({"role":"r","version":"v","size":7,"md5":"m","path":null})");
}

class ExtraAppInfo : public ::testing::Test {
 protected:
  TempDir home_{"kestrel-home"};
  test::ScopedEnv home_env_{"HOME", home_.path().string()};
  test::ScopedEnv data_env_{"XDG_DATA_HOME", (home_ / "data").string()};
  fs::path file_ = home_ / "data/Tamrisk Clipway/app-extra-info.json";
};

TEST_F(ExtraAppInfo, WritesTheTextVerbatimAndReplacesIt) {
  fs::create_directories(file_.parent_path());
  test::LogCapture log;
  write_extra_app_info("Tamrisk Clipway", R"({"channel":"a"})");
  EXPECT_EQ(read_file(file_), R"({"channel":"a"})");
  write_extra_app_info("Tamrisk Clipway", "{\"b\":\"\xE2\x80\xA8\"}");
  EXPECT_EQ(read_file(file_), "{\"b\":\"\xE2\x80\xA8\"}");
  EXPECT_TRUE(log.contains(R"([INFO][kestrel] write_extra_app_info {"channel":"a"})"));
}

TEST_F(ExtraAppInfo, EmptyTextOrMissingFolderWritesNothing) {
  test::LogCapture log;
  write_extra_app_info("Tamrisk Clipway", R"({"a":1})");  // folder missing: not created
  EXPECT_FALSE(fs::exists(file_.parent_path()));
  fs::create_directories(file_.parent_path());
  write_extra_app_info("Tamrisk Clipway", "");
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_EQ(log.text().find("write_extra_app_info {}\n"), std::string::npos);
  EXPECT_EQ(log.text().find("write_extra_app_info \n"), std::string::npos);
}

}  // namespace
}  // namespace kestrel
