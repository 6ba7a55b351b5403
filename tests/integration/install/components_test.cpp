// The support components of a run, through the run's own steps after the downloads
// (install_downloaded) with real archives: events, replacement of old folders, the node_modules
// rename, the record, rejected roles, and the early unpacks taken each by its own component.
#include <gtest/gtest.h>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "install/components.h"
#include "install/run_steps.h"
#include "integration/install/archive_fixtures.h"
#include "support/test_servers.h"
#include "system/process.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using test::make_7z;
using test::read_file;
using test::RecordingApp;
using test::TempDir;
using test::tree;

class NoPrompt : public ProcessRunner {
 public:
  Result<ProcessOutput> run(std::span<const std::string>, const ProcessOptions&) override {
    return fail("no administrator prompt in this test");
  }
};

constexpr std::string_view kName = "Tamrisk Clipway";

struct Fixture {
  TempDir dir{"kestrel-components"};
  test::ScopedEnv home{"HOME", dir.path().string()};
  fs::path data = dir / "data";
  fs::path comp = data / "com.tamrisk.clipway";
  fs::path cache = comp / "installer-cache";
  fs::path src = dir / "src";
  fs::path apps = dir / "Apps";
  RecordingApp app;
  NoPrompt prompt;
  InstallTools tools{default_archive_tool(), prompt};
  Fixture() {
    fs::create_directories(cache);
    fs::create_directories(src);
  }
  // The application archive every run needs beside its components.
  LocalComponent application() {
    const fs::path work = src / "app";
    const std::string bundle = std::string(kName) + ".app";
    test::write_file(work / bundle / "Contents/Info.plist", "<plist/>");
    const fs::path file = cache / "app.7z";
    make_7z(file, work, {bundle});
    return LocalComponent{"installer", "1.2.0", "sha", file.string(), 0};
  }
  // The support components as their downloads hand them over, the application last.
  std::vector<FeedDownload> downloads(const std::vector<LocalComponent>& support) {
    std::vector<FeedDownload> out;
    for (const auto& component : support) {
      out.push_back({component, std::nullopt, std::nullopt});
    }
    out.push_back({application(), std::nullopt, std::nullopt});
    return out;
  }
  Result<void> install(std::vector<FeedDownload> list) {
    return install_downloaded(tools, std::move(list), {data, comp, cache}, std::string(kName), app,
                              apps);
  }
  Result<void> install(const std::vector<LocalComponent>& support) {
    return install(downloads(support));
  }
  // A 7z archive in the cache holding `files` (relative path -> content).
  LocalComponent archive(const std::string& role, std::uint64_t size,
                         const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path work = src / role;
    std::vector<std::string> top;
    for (const auto& [rel, content] : files) {
      test::write_file(work / rel, content);
      std::string first = fs::path(rel).begin()->string();
      if (std::find(top.begin(), top.end(), first) == top.end()) {
        top.push_back(first);
      }
    }
    const fs::path file = cache / (role + ".7z");
    make_7z(file, work, top);
    LocalComponent c;
    c.role = role;
    c.version = "1.0";
    c.md5 = "m";
    c.path = file.string();
    c.size = size;
    return c;
  }
};

// Progress and total are passed as text because the payload is compared as a string. This pins the
// order of the members and the number format, and lets a test expect null.
std::string installing(const std::string& role, const std::string& progress,
                       const std::string& total) {
  return R"({"state":"Installing","role":")" + role + R"(","progress":)" + progress +
         R"(,"total_bytes":)" + total + "}";
}

const std::pair<std::string, std::string> kInstallingApp{
    "install_state_changed",
    R"({"state":"Installing","role":"installer","progress":null,"total_bytes":null})"};

TEST(SupportComponents, UnpacksInOrderWithEventsAndRenamesNodeModules) {
  Fixture f;
  test::write_file(f.comp / "ffmpeg/stale.txt", "from an older install");
  test::write_file(f.comp / "node_modules.asar", "old asar");
  std::vector<LocalComponent> list{
      f.archive("ffmpeg", 300, {{"ffmpeg/bin/ffmpeg", "ff"}}),
      f.archive("empty", 0, {{"empty/readme", "r"}}),
      f.archive("node_modules", 100, {{"node_modules.asar_tmp", "new asar"}}),
  };
  test::LogCapture log;
  ASSERT_TRUE(f.install(list).has_value()) << log.text();

  std::vector<std::pair<std::string, std::string>> expected{
      {"install_state_changed", installing("ffmpeg", "0.0", "400")},
      {"install_state_changed", installing("empty", "67.5", "400")},
      {"install_state_changed", installing("node_modules", "67.5", "400")},
      kInstallingApp,
  };
  EXPECT_EQ(f.app.events(), expected);
  EXPECT_EQ(tree(f.comp),
            (std::vector<std::string>{"empty/readme", "ffmpeg/bin/ffmpeg", "node_modules.asar"}));
  EXPECT_EQ(read_file(f.comp / "node_modules.asar"), "new asar");
  EXPECT_TRUE(tree(f.cache).empty());  // every unpacked archive is deleted
  EXPECT_EQ(tree(f.apps), std::vector<std::string>{"Tamrisk Clipway.app/Contents/Info.plist"});
  // The record names where each component lies now: the asar file for a node_modules archive
  // without a node_modules folder.
  const auto records = nlohmann::json::parse(read_file(f.data / "componments.json"));
  ASSERT_EQ(records.size(), 3u) << records.dump();
  EXPECT_EQ(records["ffmpeg"]["path"], (f.comp / "ffmpeg").string());
  EXPECT_EQ(records["empty"]["path"], (f.comp / "empty").string());
  EXPECT_EQ(records["node_modules"]["path"], (f.comp / "node_modules.asar").string());
  EXPECT_EQ(records["ffmpeg"]["size"], 300);

  const std::string text = log.text();
  EXPECT_NE(text.find("[DEBUG][kestrel] removing old component dir: ffmpeg"), std::string::npos);
  EXPECT_EQ(text.find("removing old component dir: empty"), std::string::npos);
  EXPECT_NE(text.find("[INFO][kestrel] Extracting file: " + *list[0].path + " to \"" +
                      f.comp.string() + "\""),
            std::string::npos);
  EXPECT_NE(text.find("[DEBUG][kestrel] rename node_modules.asar_tmp to node_modules.asar"),
            std::string::npos);
  EXPECT_NE(text.find("[DEBUG][kestrel] Removed zip file"), std::string::npos);
}

TEST(SupportComponents, AllSizesZeroGiveNullProgressAndEmptyListNothing) {
  Fixture f;
  std::vector<LocalComponent> list{f.archive("a", 0, {{"a/x", "1"}})};
  ASSERT_TRUE(f.install(list).has_value());
  ASSERT_EQ(f.app.events().size(), 2u);
  EXPECT_EQ(f.app.events()[0].second, installing("a", "null", "0"));

  Fixture none;
  ASSERT_TRUE(none.install(std::vector<LocalComponent>{}).has_value());
  EXPECT_EQ(none.app.events(), std::vector{kInstallingApp}) << "no event of a component";
  EXPECT_EQ(read_file(none.data / "componments.json"), "{}");
}

// A role that is not one folder name stops the call before anything is removed or replaced: the
// components before it are not installed either (the call is all or nothing).
TEST(SupportComponents, RejectsRolesThatAreNotAFolderName) {
  for (const std::string bad : {"", ".", "..", "../escape", "a/b", "/abs"}) {
    SCOPED_TRACE(bad);
    Fixture f;
    test::write_file(f.dir / "data/escape/keep.txt", "keep");
    test::write_file(f.comp / "a/b/keep.txt", "keep");
    LocalComponent good = f.archive("good", 1, {{"good/x", "1"}});
    LocalComponent evil = f.archive("evil", 1, {{"evil/x", "1"}});
    evil.role = bad;
    std::vector<LocalComponent> list{good, evil};
    auto result = f.install(list);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().text().find("invalid component role"), std::string::npos);
    EXPECT_FALSE(fs::exists(f.data / "componments.json"));
    EXPECT_FALSE(fs::exists(f.apps / "Tamrisk Clipway.app"));
    EXPECT_EQ(read_file(f.dir / "data/escape/keep.txt"), "keep");
    EXPECT_EQ(read_file(f.comp / "a/b/keep.txt"), "keep");
    EXPECT_FALSE(fs::exists(f.comp / "good"));
    EXPECT_EQ(tree(f.comp),
              (std::vector<std::string>{"a/b/keep.txt", "installer-cache/app.7z",
                                        "installer-cache/evil.7z", "installer-cache/good.7z"}))
        << "no staging left, every archive kept";
    EXPECT_TRUE(fs::exists(*evil.path));
  }
}

TEST(SupportComponents, FailuresKeepTheArchiveAndEndTheCall) {
  Fixture f;
  const fs::path gz = f.cache / "later.7z";
  test::run_ok({"sh", "-c", "echo data | gzip > " + gz.string()}, f.dir.path());
  LocalComponent bad{"later", "1", "m", gz.string(), 5};
  LocalComponent never = f.archive("never", 1, {{"never/x", "1"}});
  std::vector<LocalComponent> list{bad, never};
  test::LogCapture log;
  auto result = f.install(list);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "Unknown file format.");
  EXPECT_TRUE(log.contains("[INFO][kestrel] Failed to extract file: Unknown file format."));
  EXPECT_TRUE(fs::exists(gz));
  EXPECT_EQ(f.app.events().size(), 1u);  // nothing for the component after the failure
  EXPECT_FALSE(fs::exists(f.comp / "never"));
}

// Archives as releases ship them: a component archive holds its role's entry (folder, file or
// "{role}.asar"), and every link inside a top-level entry stays inside that entry, as it must once
// the entry is installed beside the others. A refused archive leaves the installed component
// and its record as they were.
TEST(SupportComponents, ArchivesMustHoldTheirRoleAndKeepLinksInsideEachEntry) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // "-> target" makes a link
    std::string error;  // empty: installs, recorded at `recorded`
    std::string recorded;
  };
  const std::vector<Case> cases = {
      {"another name only",
       {{"notffmpeg/bin/ffmpeg", "2"}},
       "The ffmpeg archive does not hold \"ffmpeg\""},
      {"a link to the component folder",
       {{"ffmpeg/bin/ffmpeg", "2"}, {"ffmpeg/up", "-> .."}},
       "unsafe symbolic link in archive: up -> .. points outside"},
      {"a link to a sibling entry",
       {{"ffmpeg/bin/ffmpeg", "2"}, {"sibling/x", "2"}, {"ffmpeg/s", "-> ../sibling"}},
       "unsafe symbolic link in archive: s -> ../sibling points outside"},
      {"a top-level link",
       {{"ffmpeg/bin/ffmpeg", "2"}, {"ffmpeg-latest", "-> ffmpeg"}},
       "unsafe symbolic link in archive: ffmpeg-latest -> ffmpeg points outside"},
      {"a link inside its own entry",
       {{"ffmpeg/bin/ffmpeg", "2"}, {"ffmpeg/current", "-> bin"}},
       "",
       "ffmpeg"},
      {"the role as an asar file", {{"ffmpeg.asar", "2"}}, "", "ffmpeg.asar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(f.install(std::vector{f.archive("ffmpeg", 1, {{"ffmpeg/bin/ffmpeg", "1"}})}));
    const std::string records = read_file(f.data / "componments.json");
    const fs::path work = f.src / "next";
    std::vector<std::string> top;
    for (const auto& [rel, content] : c.files) {
      fs::create_directories((work / rel).parent_path());
      if (content.starts_with("-> ")) {
        fs::create_symlink(content.substr(3), work / rel);
      } else {
        test::write_file(work / rel, content);
      }
      const std::string first = fs::path(rel).begin()->string();
      if (std::find(top.begin(), top.end(), first) == top.end()) {
        top.push_back(first);
      }
    }
    LocalComponent next{"ffmpeg", "2.0", "m", (f.cache / "ffmpeg-2.7z").string(), 1};
    make_7z(*next.path, work, top);
    test::LogCapture log;
    auto result = f.install(std::vector{next});
    if (!c.error.empty()) {
      ASSERT_FALSE(result.has_value()) << log.text();
      EXPECT_EQ(result.error().kind, ErrorKind::archive);
      EXPECT_TRUE(result.error().text().starts_with(c.error)) << result.error().text();
      EXPECT_EQ(read_file(f.comp / "ffmpeg/bin/ffmpeg"), "1");
      EXPECT_EQ(read_file(f.data / "componments.json"), records);
      EXPECT_EQ(tree(f.comp / "ffmpeg"), std::vector<std::string>{"bin/ffmpeg"});
      for (const auto& entry : fs::directory_iterator(f.comp)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".kestrel"))
            << entry.path() << " left behind";
      }
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().text() << log.text();
    const auto record = nlohmann::json::parse(read_file(f.data / "componments.json"));
    EXPECT_EQ(record["ffmpeg"]["version"], "2.0");
    EXPECT_EQ(record["ffmpeg"]["path"], (f.comp / c.recorded).string());
    const fs::path installed = f.comp / c.recorded;
    EXPECT_EQ(read_file(c.recorded == "ffmpeg" ? installed / "bin/ffmpeg" : installed), "2");
  }
}

// A damaged archive with the right signature must not be recorded as installed: the tool's
// non-zero exit fails the component and the archive stays in the cache for a retry.
TEST(SupportComponents, ToolExitCodeFailsASupportComponent) {
  Fixture f;
  LocalComponent c = f.archive("trunc", 10, {{"trunc/big.bin", test::pattern_bytes(100000)}});
  fs::resize_file(*c.path, 40);
  std::vector<LocalComponent> list{c};
  test::LogCapture log;
  auto result = f.install(list);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "exec 7z error, error code Some(2)");
  EXPECT_TRUE(log.contains("[INFO][kestrel::util] command exit status Some(2)"));
  EXPECT_TRUE(
      log.contains("[INFO][kestrel] Failed to extract file: exec 7z error, error code Some(2)"));
  EXPECT_TRUE(fs::exists(*c.path));
}

// What a download's worker staged travels in the download's own slot: with the application between
// two components, the later component's early unpack is its own (its archive is gone, so only
// that unpack can put it in place), the earlier one is unpacked now, and an early failure is the
// failure of its component alone.
TEST(SupportComponents, EachEarlyUnpackBelongsToItsOwnComponent) {
  Fixture f;
  LocalComponent first = f.archive("first", 1, {{"first/x", "first"}});
  LocalComponent later = f.archive("later", 1, {{"later/y", "later"}});
  auto early = unpack_component(f.tools.archive, later, f.comp);
  ASSERT_TRUE(early.has_value()) << early.error().text();
  fs::remove(*later.path);
  std::vector<FeedDownload> list;
  list.push_back({first, std::nullopt, std::nullopt});
  list.push_back({f.application(), std::nullopt, std::nullopt});
  list.push_back({later, std::move(early), std::nullopt});
  auto result = f.install(std::move(list));
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(read_file(f.comp / "first/x"), "first");
  EXPECT_EQ(read_file(f.comp / "later/y"), "later");
  const auto records = nlohmann::json::parse(read_file(f.data / "componments.json"));
  EXPECT_EQ(records["later"]["path"], (f.comp / "later").string());

  Fixture g;
  LocalComponent good = g.archive("good", 1, {{"good/x", "1"}});
  LocalComponent bad = g.archive("bad", 1, {{"bad/x", "1"}});
  std::vector<FeedDownload> failing;
  failing.push_back({good, std::nullopt, std::nullopt});
  failing.push_back(
      {bad, EarlyUnpack(fail("the early unpack failed", ErrorKind::archive)), std::nullopt});
  failing.push_back({g.application(), std::nullopt, std::nullopt});
  auto failed = g.install(std::move(failing));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "the early unpack failed");
  EXPECT_FALSE(fs::exists(g.comp / "good")) << "nothing is installed";
  EXPECT_EQ(g.app.events().size(), 2u) << "the failure is the second component's";
}

// The first component the downloads did not obtain ends the run with "Download failed" and its
// cause's kind, before anything is unpacked; a feed without an application ends it with "Failed to
// run installer".
TEST(SupportComponents, WhatTheDownloadsDidNotBringEndsTheRun) {
  Fixture f;
  std::vector<FeedDownload> list = f.downloads({f.archive("a", 1, {{"a/x", "1"}})});
  list.insert(list.begin() + 1, FeedDownload{fail("checksum mismatch", ErrorKind::checksum),
                                             std::nullopt, std::nullopt});
  auto result = f.install(std::move(list));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "Download failed");
  EXPECT_EQ(result.error().kind, ErrorKind::checksum);
  EXPECT_TRUE(f.app.events().empty());
  EXPECT_FALSE(fs::exists(f.comp / "a"));

  Fixture g;
  std::vector<FeedDownload> no_app;
  no_app.push_back({g.archive("a", 1, {{"a/x", "1"}}), std::nullopt, std::nullopt});
  test::LogCapture log;
  auto none = g.install(std::move(no_app));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "Failed to run installer");
  EXPECT_TRUE(log.contains("[ERROR][kestrel] Failed to run installer"));
  EXPECT_FALSE(fs::exists(g.comp / "a"));
}

}  // namespace
}  // namespace kestrel
