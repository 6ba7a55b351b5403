// install_components with real archives: events, replacement of old folders, the node_modules
// rename, rejected roles.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "install/components.h"
#include "integration/install/archive_fixtures.h"
#include "support/test_servers.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using test::make_7z;
using test::read_file;
using test::RecordingApp;
using test::TempDir;
using test::tree;

// Runs install_components on real 7z archives and checks what it leaves in the install folder and
// the cache, which events it emits and what it logs. The fixture lays out a cache, an install
// folder and a source folder under one temporary folder, and its archive method packs files and
// returns the component that describes them. Tests put old files in the install folder first, then
// run the call with the fixture's recording app. After a success the archives are gone from the
// cache; after a failure the archive that failed must still be there.
struct Fixture {
  // Must be declared first, as the paths below are built from it when the fixture is created.
  TempDir dir{"kestrel-components"};
  fs::path cache = dir / "cache";
  fs::path comp = dir / "data/com.tamrisk.clipway";
  fs::path src = dir / "src";
  RecordingApp app;
  Fixture() {
    fs::create_directories(cache);
    fs::create_directories(comp);
    fs::create_directories(src);
  }
  // A 7z archive in the cache holding `files` (relative path -> content).
  LocalComponent archive(const std::string& role, std::uint64_t size,
                         const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path work = src / role;
    std::vector<std::string> top;
    for (const auto& [rel, content] : files) {
      test::write_file(work / rel, content);
      // Only the first part of each path is given to 7z, which packs the folder with its contents:
      // "ffmpeg/bin/ffmpeg" adds "ffmpeg". The check below keeps a folder with several files from
      // being listed twice.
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
    // The size comes from the caller and not from the file, so tests can pick round numbers for
    // the progress arithmetic.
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

TEST(InstallComponents, UnpacksInOrderWithEventsAndRenamesNodeModules) {
  Fixture f;
  // The new archive does not contain this file, so its absence afterwards shows that the old
  // folder was replaced and not merged into.
  test::write_file(f.comp / "ffmpeg/stale.txt", "from an older install");
  test::write_file(f.comp / "node_modules.asar", "old asar");
  std::vector<LocalComponent> list{
      f.archive("ffmpeg", 300, {{"ffmpeg/bin/ffmpeg", "ff"}}),
      f.archive("empty", 0, {{"empty/readme", "r"}}),
      f.archive("node_modules", 100, {{"node_modules.asar_tmp", "new asar"}}),
  };
  test::LogCapture log;
  ASSERT_TRUE(install_components(default_archive_tool(), list, f.comp, f.app).has_value());

  // Each event is sent before its component is unpacked, so it counts only the sizes of those
  // before it. After ffmpeg that is 300 of 400 bytes, and 90 * 300 / 400 = 67.5. The component of
  // size 0 adds nothing, so the third event repeats the value.
  std::vector<std::pair<std::string, std::string>> expected{
      {"install_state_changed", installing("ffmpeg", "0.0", "400")},
      {"install_state_changed", installing("empty", "67.5", "400")},
      {"install_state_changed", installing("node_modules", "67.5", "400")},
  };
  EXPECT_EQ(f.app.events(), expected);
  EXPECT_EQ(tree(f.comp),
            (std::vector<std::string>{"empty/readme", "ffmpeg/bin/ffmpeg", "node_modules.asar"}));
  EXPECT_EQ(read_file(f.comp / "node_modules.asar"), "new asar");
  EXPECT_TRUE(tree(f.cache).empty());  // every unpacked archive is deleted

  const std::string text = log.text();
  EXPECT_NE(text.find("[DEBUG][kestrel] removing old component dir: ffmpeg"), std::string::npos);
  // There was no old folder for this role, so no removal may be logged.
  EXPECT_EQ(text.find("removing old component dir: empty"), std::string::npos);
  EXPECT_NE(text.find("[INFO][kestrel] Extracting file: " + *list[0].path + " to \"" +
                      f.comp.string() + "\""),
            std::string::npos);
  EXPECT_NE(text.find("[DEBUG][kestrel] rename node_modules.asar_tmp to node_modules.asar"),
            std::string::npos);
  EXPECT_NE(text.find("[DEBUG][kestrel] Removed zip file"), std::string::npos);
}

TEST(InstallComponents, AllSizesZeroGiveNullProgressAndEmptyListNothing) {
  Fixture f;
  std::vector<LocalComponent> list{f.archive("a", 0, {{"a/x", "1"}})};
  ASSERT_TRUE(install_components(default_archive_tool(), list, f.comp, f.app).has_value());
  ASSERT_EQ(f.app.events().size(), 1u);
  // With a total of 0 there is no share to work out, and the event carries null in place of a
  // number.
  EXPECT_EQ(f.app.events()[0].second, installing("a", "null", "0"));

  RecordingApp quiet;
  ASSERT_TRUE(install_components(default_archive_tool(), {}, f.comp, quiet).has_value());
  EXPECT_TRUE(quiet.events().empty());
}

// A role that is not one folder name stops the call before anything is removed or replaced: the
// components before it are not installed either (the call is all or nothing).
TEST(InstallComponents, RejectsRolesThatAreNotAFolderName) {
  for (const std::string bad : {"", ".", "..", "../escape", "a/b", "/abs"}) {
    SCOPED_TRACE(bad);
    Fixture f;
    // The two kept files lie where "../escape" and "a/b" lead when joined to the install folder,
    // so removing or replacing either target would show.
    test::write_file(f.dir / "data/escape/keep.txt", "keep");
    test::write_file(f.comp / "a/b/keep.txt", "keep");
    LocalComponent good = f.archive("good", 1, {{"good/x", "1"}});
    LocalComponent evil = f.archive("evil", 1, {{"evil/x", "1"}});
    // The archive is built under a plain role first, because the helper uses the role in its own
    // paths. Only the component's role is then changed.
    evil.role = bad;
    std::vector<LocalComponent> list{good, evil};
    auto result = install_components(default_archive_tool(), list, f.comp, f.app);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().text().find("invalid component role"), std::string::npos);
    EXPECT_EQ(read_file(f.dir / "data/escape/keep.txt"), "keep");
    EXPECT_EQ(read_file(f.comp / "a/b/keep.txt"), "keep");
    EXPECT_FALSE(fs::exists(f.comp / "good"));
    EXPECT_EQ(tree(f.comp), std::vector<std::string>{"a/b/keep.txt"}) << "no staging left";
    EXPECT_TRUE(fs::exists(*evil.path));
  }
}

TEST(InstallComponents, FailuresKeepTheArchiveAndEndTheCall) {
  Fixture f;
  const fs::path gz = f.cache / "later.7z";
  // Gzip data under a .7z name: the file exists and can be read, but its content is not an archive
  // the installer accepts.
  test::run_ok({"sh", "-c", "echo data | gzip > " + gz.string()}, f.dir.path());
  LocalComponent bad{"later", "1", "m", gz.string(), 5};
  LocalComponent never = f.archive("never", 1, {{"never/x", "1"}});
  std::vector<LocalComponent> list{bad, never};
  test::LogCapture log;
  auto result = install_components(default_archive_tool(), list, f.comp, f.app);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "Unknown file format.");
  EXPECT_TRUE(log.contains("[INFO][kestrel] Failed to extract file: Unknown file format."));
  EXPECT_TRUE(fs::exists(gz));
  // The one event belongs to the failing component, since it is sent before unpacking starts.
  EXPECT_EQ(f.app.events().size(), 1u);  // nothing for the component after the failure
  EXPECT_FALSE(fs::exists(f.comp / "never"));
}

// A damaged archive with the right signature must not be recorded as installed: the tool's
// non-zero exit fails the component and the archive stays in the cache for a retry.
TEST(InstallComponents, ToolExitCodeFailsASupportComponent) {
  Fixture f;
  LocalComponent c = f.archive("trunc", 10, {{"trunc/big.bin", test::pattern_bytes(100000)}});
  // The first 32 bytes of a 7z file are its start header, signature included, and the index of its
  // contents is at the end. Cutting to 40 bytes keeps the signature and loses the index, so the
  // format is recognized and the failure comes from 7z itself, with exit code 2.
  fs::resize_file(*c.path, 40);
  std::vector<LocalComponent> list{c};
  test::LogCapture log;
  auto result = install_components(default_archive_tool(), list, f.comp, f.app);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "exec 7z error, error code Some(2)");
  EXPECT_TRUE(log.contains("[INFO][kestrel::util] command exit status Some(2)"));
  EXPECT_TRUE(
      log.contains("[INFO][kestrel] Failed to extract file: exec 7z error, error code Some(2)"));
  EXPECT_TRUE(fs::exists(*c.path));
}

}  // namespace
}  // namespace kestrel
