// Extraction with the real 7z: link chains of real bundles install; links, "../" names and
// absolute names never place or write anything outside the destination; other formats are
// rejected before the tool runs.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/escape.h"
#include "install/archive.h"
#include "integration/install/archive_fixtures.h"
#include "support/test_servers.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using test::make_7z;
using test::make_zip_entries;
using test::read_file;
using test::TempDir;
using test::tree;

Result<void> extract(const fs::path& archive, const fs::path& dest,
                     const ArchiveTool& tool = default_archive_tool()) {
  return extract_archive(tool, archive.string(), dest.string());
}

// A work folder with "src" (what archives are made from), "dest" (the destination) and
// "outside" (a sibling of dest that must stay untouched).
struct Work {
  TempDir dir{"kestrel-extract"};
  fs::path src = dir / "src";
  fs::path dest = dir / "dest";
  fs::path outside = dir / "outside";
  Work() {
    fs::create_directories(src);
    fs::create_directories(dest);
    fs::create_directories(outside);
    test::write_file(outside / "victim", "original");
  }
  void expect_outside_untouched() const {
    EXPECT_EQ(tree(outside), std::vector<std::string>{"victim"});
    EXPECT_EQ(read_file(outside / "victim"), "original");
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      top.push_back(e.path().filename().string());
    }
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"a.7z", "dest", "outside", "src"}));
  }
};

TEST(Extract, FrameworkLinkChainInstalls) {
  Work w;
  const fs::path fw = w.src / "Tamrisk.app/Contents/Frameworks/Core.framework";
  test::write_file(fw / "Versions/A/Core", "core binary");
  test::write_file(fw / "Versions/A/Resources/Info.plist", "<plist/>");
  fs::create_directory_symlink("A", fw / "Versions/Current");
  fs::create_symlink("Versions/Current/Core", fw / "Core");
  fs::create_directory_symlink("Versions/Current/Resources", fw / "Resources");
  test::write_file(w.src / "Tamrisk.app/Contents/MacOS/Tamrisk", "app");
  make_7z(w.dir / "a.7z", w.src, {"Tamrisk.app"});

  ASSERT_TRUE(extract(w.dir / "a.7z", w.dest).has_value());

  const std::string f = "Tamrisk.app/Contents/Frameworks/Core.framework/";
  EXPECT_EQ(tree(w.dest), (std::vector<std::string>{
                              "Tamrisk.app/Contents/Frameworks/Core.framework/Core -> "
                              "Versions/Current/Core",
                              f + "Resources -> Versions/Current/Resources",
                              f + "Versions/A/Core",
                              f + "Versions/A/Resources/Info.plist",
                              f + "Versions/Current -> A",
                              "Tamrisk.app/Contents/MacOS/Tamrisk",
                          }));
  EXPECT_EQ(read_file(w.dest / f / "Core"), "core binary");
  EXPECT_EQ(read_file(w.dest / f / "Resources/Info.plist"), "<plist/>");
  w.expect_outside_untouched();
}

// Each archive holds a link that leads out of the destination, alone or with an entry that tries
// to write through it. The extraction fails naming the link, the link is gone, and nothing
// outside the destination exists or changed.
TEST(Extract, EscapingLinksAreRemovedAndFail) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string bad_link;
    std::vector<std::string> left;  // what stays in dest
  };
  const std::vector<Case> cases = {
      {"relative link to a file outside",
       {{"pkg/a.txt", "a"}, {"pkg/v", "->../../outside/victim"}},
       "pkg/v",
       {"pkg/a.txt"}},
      {"link to a folder outside, then a file through it",
       {{"pkg/d", "->../../outside"}, {"pkg/d/planted", "pwned"}},
       "pkg/d",
       {}},
      {"link to the destination's parent", {{"up", "->.."}}, "up", {}},
      {"chain whose every step looks inside", {{"b", "->."}, {"a", "->b/.."}}, "a", {"b -> ."}},
      {"link then a file of the same name", {{"f", "->../outside/victim"}, {"f", "pwned"}}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Work w;
    const fs::path archive = w.dir / "a.7z";  // a ZIP despite the name: the signature decides
    make_zip_entries(archive, c.entries);
    auto result = extract(archive, w.dest);
    if (c.bad_link.empty()) {
      // 7z refuses to turn a written file into a link; nothing escapes, whatever the outcome.
      EXPECT_EQ(read_file(w.outside / "victim"), "original");
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_NE(result.error().text().find("unsafe symbolic link in archive: " + c.bad_link),
                std::string::npos)
          << result.error().text();
      EXPECT_EQ(tree(w.dest), c.left);
    }
    w.expect_outside_untouched();
  }
}

TEST(Extract, DotDotAndAbsoluteNamesStayInside) {
  Work w;
  const fs::path abs_target = w.outside / "abs.txt";
  make_zip_entries(w.dir / "a.7z", {{"../escape.txt", "1"},
                                    {"ok/../../escape2.txt", "2"},
                                    {abs_target.string(), "3"},
                                    {"abslink", "->" + (w.outside / "victim").string()}});
  auto result = extract(w.dir / "a.7z", w.dest);
  // 7z rewrites these names (and an absolute link's target) under the destination.
  ASSERT_TRUE(result.has_value()) << result.error().text();
  for (const auto& entry : tree(w.dest)) {
    EXPECT_EQ(entry.find(".."), std::string::npos) << entry;
  }
  EXPECT_TRUE(fs::exists(w.dest / "escape.txt"));
  auto link_target = fs::read_symlink(w.dest / "abslink");
  EXPECT_EQ(link_target.string().rfind(w.dest.string(), 0), 0u) << link_target;
  w.expect_outside_untouched();
}

TEST(Extract, ZipGoesToTheArchiveTool) {
  Work w;
  test::write_file(w.src / "component/lib/x.js", "module.exports = 1;");
  test::run_ok({"zip", "-qr", (w.dir / "a.7z").string(), "component"}, w.src);
  ASSERT_TRUE(extract(w.dir / "a.7z", w.dest).has_value());
  EXPECT_EQ(read_file(w.dest / "component/lib/x.js"), "module.exports = 1;");
}

// The signature is read before anything runs: a stand-in tool that would leave a marker is never
// started for these files.
TEST(Extract, OtherFormatsAreRejectedBeforeTheToolRuns) {
  TempDir dir;
  const fs::path marker = dir / "tool-ran";
  const fs::path tool = dir.write("fake7z", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  fs::permissions(tool, fs::perms::owner_all);
  test::write_file(dir / "payload/file.txt", "data");
  test::run_ok({"tar", "-cf", "a.tar", "payload"}, dir.path());
  test::run_ok({"tar", "-czf", "a.tar.gz", "payload"}, dir.path());
  dir.write("a.txt", "PK\x03 not quite a zip");
  dir.write("short", "7z\xBC");
  dir.write("empty", "");

  struct Case {
    std::string file;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{"a.tar", "Unknown file format."},
                                         {"a.tar.gz", "Unknown file format."},
                                         {"a.txt", "Unknown file format."},
                                         {"short", "failed to fill whole buffer"},
                                         {"empty", "failed to fill whole buffer"}}) {
    SCOPED_TRACE(c.file);
    auto result = extract(dir / c.file, dir / "out", ArchiveTool{tool});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.error);
  }
  auto missing = extract(dir / "missing.7z", dir / "out", ArchiveTool{tool});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().text().find("No such file or directory"), std::string::npos);
  EXPECT_FALSE(fs::exists(marker));
}

TEST(Extract, ToolThatCannotStartIsExecError) {
  TempDir dir;
  make_zip_entries(dir / "a.zip", {{"x", "1"}});
  auto result =
      extract_7z(ArchiveTool{dir / "no-such-7z"}, (dir / "a.zip").string(), dir.path().string());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "exec 7z error");
}

// A folder that cannot be listed to its end is an error, never a shorter list: a component
// planned from a partial list would leave entries behind.
TEST(Extract, TopLevelEntriesAreSortedOrFail) {
  TempDir dir;
  dir.write("b", "");
  dir.write("a/inner", "");
  fs::create_symlink("nowhere", dir / "c");
  auto listed = top_level_entries(dir.path());
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  EXPECT_EQ(*listed, (std::vector<std::string>{"a", "b", "c"}));
  for (const fs::path& bad : {dir / "missing", dir / "b"}) {
    auto failed = top_level_entries(bad);
    ASSERT_FALSE(failed.has_value()) << bad;
    EXPECT_NE(failed.error().text().find("cannot read the folder"), std::string::npos);
  }
}

TEST(Extract, LogFormsOfArgumentsAndStatus) {
  const std::vector<std::string> args{"x", "a \"b\"", "c\\d"};
  EXPECT_EQ(quoted_list(args), R"(["x", "a \"b\"", "c\\d"])");
  EXPECT_EQ(exit_status_text(2, 0), "Some(2)");
  EXPECT_EQ(exit_status_text(-1, 9), "None");
  EXPECT_EQ(extract_arguments("/c/a.7z", "/d"),
            (std::vector<std::string>{"x", "-y", "/c/a.7z", "-o/d", "-snld20"}));
}

// The start-of-run sweep takes what killed runs left (a staging folder, a claim whose owner is
// gone) and nothing a live installer holds or that is not the installer's own.
TEST(StaleStaging, SweepsWhatKilledRunsLeftAndNothingLive) {
  TempDir dir("kestrel-sweep");
  const fs::path parent = dir / "Applications";
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  test::write_file(elsewhere / "precious", "keep");
  auto folder = [&](const std::string& name) {
    fs::create_directories(parent / name);
    return parent / name;
  };
  auto with_lock = [](const fs::path& at) {
    test::write_file(at / ".owner.lock", "");
    return at / ".owner.lock";
  };
  folder(".kestrel-staging-dead");
  with_lock(folder(".kestrel-claim-dead"));
  const fs::path orphan = folder(".kestrel-claim-orphan");
  fs::last_write_time(orphan, fs::file_time_type::clock::now() - std::chrono::hours(2));
  folder(".kestrel-claim-young");
  const fs::path held = with_lock(folder(".kestrel-claim-held"));
  const int fd = ::open(held.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  folder("Mine");
  fs::create_directory_symlink(elsewhere, parent / ".kestrel-claim-link");

  remove_stale_staging(parent, ".kestrel-staging-");
  ::close(fd);

  struct Case {
    const char* name;
    bool stays;
  };
  for (const Case& c : std::vector<Case>{{".kestrel-staging-dead", false},
                                         {".kestrel-claim-dead", false},
                                         {".kestrel-claim-orphan", false},
                                         {".kestrel-claim-young", true},
                                         {".kestrel-claim-held", true},
                                         {"Mine", true},
                                         {".kestrel-claim-link", true}}) {
    std::error_code ec;
    EXPECT_EQ(fs::exists(fs::symlink_status(parent / c.name, ec)), c.stays) << c.name;
  }
  EXPECT_EQ(read_file(elsewhere / "precious"), "keep");
}

}  // namespace
}  // namespace kestrel
