// What the next run does with what an earlier one (or someone else) left in the product data
// folder, with the real binary: a kill while a failed commit is undone, journals that are not
// the installer's own or are cut short, links planted where the installer rewrites its files,
// archives laid out as releases ship them, and a home folder whose name cannot be recorded.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "e2e_support.h"
#include "release_fixture.h"

namespace kestrel::e2e {
namespace {

using test::snapshot;
using test::TempDir;

fs::path journal_path(const fs::path& home) {
  return data_dir(home) / "install-journal.json";
}

// The journals a run set aside as damaged.
std::vector<std::string> damaged_journals(const fs::path& home) {
  return entries_starting(data_dir(home), "install-journal.json.damaged-");
}

// The staging folder in the component folder that holds the staged `entry`.
fs::path staging_holding(const fs::path& home, const std::string& entry) {
  for (const auto& name : entries_starting(components_dir(home), ".kestrel-staging-")) {
    if (fs::exists(components_dir(home) / name / "unpacked" / entry)) {
      return components_dir(home) / name;
    }
  }
  return {};
}

class Recovery : public IsolatedRun {};

// A commit that fails (the record's place is taken) is undone, and the run is killed as it
// starts deleting its staging folders. However much of them a kill mid-deletion would have left,
// the next run only cleans up: the earlier release stays whole, never a half-deleted new
// component in place of the old one.
TEST_F(Recovery, AKillWhileAFailedCommitIsCleanedUpKeepsTheEarlierRelease) {
  Release one("1.0");
  Release two("2.0");
  TempDir missing("kestrel-e2e-missing");
  struct Case {
    const char* name;
    const char* step;
    std::function<void(const fs::path& staging)> cut;  // what the deletion got through
  };
  const std::vector<Case> cases = {
      {"killed once the journal says rolled back", "rolled-back", [](const fs::path&) {}},
      {"killed at the clean-up, nothing deleted", "cleanup", [](const fs::path&) {}},
      {"half of the new ffmpeg deleted", "cleanup",
       [](const fs::path& staging) { fs::remove(staging / "unpacked/ffmpeg/version"); }},
      {"the mark and half of the new ffmpeg deleted", "cleanup",
       [](const fs::path& staging) {
         fs::remove(staging / ".kestrel-complete");
         fs::remove(staging / "unpacked/ffmpeg/version");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home("kestrel-e2e-home");
    ASSERT_EQ(run_kestrel(home.path(), one.args()).code, 0);
    const fs::path records = data_dir(home.path()) / "componments.json";
    const std::string old_records = test::read_file(records);
    fs::remove(records);
    test::write_file(records / "x", "blocks the record");

    const RunResult killed = run_kestrel(home.path(), two.args(),
                                         {.env = {std::string("KESTREL_TEST_KILL_AT=") + c.step},
                                          .binary = KESTREL_KILLABLE_BINARY});
    ASSERT_EQ(killed.code, 128 + SIGKILL) << killed.err;
    const fs::path staging = staging_holding(home.path(), "ffmpeg");
    ASSERT_FALSE(staging.empty()) << "the staging folders are still there";
    c.cut(staging);
    fs::remove_all(records);
    test::write_file(records, old_records);

    const RunResult next = run_kestrel(
        home.path(), {"--silent", "--feed-url", (missing / "gone/latest-mac.yml").string()});
    EXPECT_NE(next.code, 0) << "the feed is missing";
    const std::string log = test::read_file(log_file(home.path()));
    EXPECT_EQ(whole_release(home.path()), "1.0") << log;
    EXPECT_TRUE(contains(log, "cleaning up after the installation that was undone")) << log;
  }
}

// Journals that are not this installer's own, as a restored or migrated home folder or another
// product can leave them: each is set aside for support, every user file and the other product's
// folders stay as they were, and the run installs the new release.
TEST_F(Recovery, HostileJournalsLeaveUserFilesAloneAndTheRunGoesOn) {
  Release one("1.0");
  Release two("2.0");
  using Json = nlohmann::json;
  auto journal = [](const std::string& state, Json swaps, Json staging, const fs::path& records) {
    return Json{{"state", state},
                {"swaps", std::move(swaps)},
                {"staging", std::move(staging)},
                {"records", records.string()},
                {"new_records", "{}"},
                {"old_records", nullptr}}
        .dump();
  };
  struct Case {
    const char* name;
    std::function<std::string(const fs::path& home)> journal;
  };
  const std::vector<Case> cases = {
      {"a staging folder that is a user folder",
       [&](const fs::path& home) {
         return journal("committed", Json::array(), Json::array({(home / "Documents").string()}),
                        data_dir(home) / "componments.json");
       }},
      {"a swap target that is a user folder",
       [&](const fs::path& home) {
         const fs::path staging = components_dir(home) / ".kestrel-staging-planted";
         test::write_file(staging / "unpacked/ffmpeg/version", "planted");
         test::write_file(staging / ".kestrel-complete", "");
         return journal("committing",
                        Json::array({{{"target", (home / "Documents").string()},
                                      {"staged", (staging / "unpacked/ffmpeg").string()},
                                      {"aside", (staging / ".previous-ffmpeg").string()},
                                      {"had_old", true}}}),
                        Json::array({staging.string()}), data_dir(home) / "componments.json");
       }},
      {"a record path that is a user file",
       [&](const fs::path& home) {
         return journal("committing", Json::array(), Json::array(), home / "notes.txt");
       }},
      {"another product's journal",
       [&](const fs::path& home) {
         const fs::path other = home / ".local/share/Other Product/com.other";
         const fs::path staging = other / ".kestrel-staging-other";
         return journal("committing",
                        Json::array({{{"target", (other / "ffmpeg").string()},
                                      {"staged", (staging / "unpacked/ffmpeg").string()},
                                      {"aside", (staging / ".previous-ffmpeg").string()},
                                      {"had_old", true}}}),
                        Json::array({staging.string()}),
                        home / ".local/share/Other Product/componments.json");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home("kestrel-e2e-home");
    ASSERT_EQ(run_kestrel(home.path(), one.args()).code, 0);
    test::write_file(home / "Documents/thesis.txt", "thesis");
    test::write_file(home / "Documents/unpacked/ffmpeg/keep", "keep");
    test::write_file(home / "notes.txt", "notes");
    const fs::path other = home / ".local/share/Other Product";
    test::write_file(other / "componments.json", "other records");
    test::write_file(other / "com.other/ffmpeg/version", "other old");
    test::write_file(other / "com.other/.kestrel-staging-other/unpacked/ffmpeg/version",
                     "other new");
    test::write_file(other / "com.other/.kestrel-staging-other/.kestrel-complete", "");
    const auto documents = snapshot(home / "Documents");
    const auto others = snapshot(other);
    const std::string planted = c.journal(home.path());
    test::write_file(journal_path(home.path()), planted);

    const RunResult run = run_kestrel(home.path(), two.args());
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(snapshot(home / "Documents"), documents);
    EXPECT_EQ(test::read_file(home / "notes.txt"), "notes");
    EXPECT_EQ(snapshot(other), others);
    EXPECT_EQ(whole_release(home.path()), "2.0");
    const auto kept = damaged_journals(home.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(test::read_file(data_dir(home.path()) / kept.front()), planted);
    EXPECT_TRUE(contains(test::read_file(log_file(home.path())), "is damaged"));
  }
}

// A journal cut short (a disk that failed under it) no longer blocks every later run: it is set
// aside, the staging folders of its killed run are swept, and the run installs.
TEST_F(Recovery, ATruncatedJournalIsSetAsideAndItsStagingSwept) {
  Release one("1.0");
  Release two("2.0");
  TempDir home("kestrel-e2e-home");
  ASSERT_EQ(run_kestrel(home.path(), one.args()).code, 0);
  const RunResult killed =
      run_kestrel(home.path(), two.args(),
                  {.env = {"KESTREL_TEST_KILL_AT=journal"}, .binary = KESTREL_KILLABLE_BINARY});
  ASSERT_EQ(killed.code, 128 + SIGKILL) << killed.err;
  const std::string whole = test::read_file(journal_path(home.path()));
  ASSERT_FALSE(whole.empty());
  test::write_file(journal_path(home.path()), whole.substr(0, whole.size() / 2));
  EXPECT_EQ(entries_starting(components_dir(home.path()), ".kestrel-staging-").size(), 2u);

  const RunResult run = run_kestrel(home.path(), two.args());
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(whole_release(home.path()), "2.0") << test::read_file(log_file(home.path()));
  EXPECT_EQ(damaged_journals(home.path()).size(), 1u);
}

// A hard or symbolic link planted at the names of the files the installer rewrites (the journal,
// "componments.json", "app-extra-info.json") never has its target written: each file is written
// under a fresh name and renamed into place.
TEST_F(Recovery, LinksAtTheRewrittenFilesAreNeverWrittenThrough) {
  Release one("1.0");
  Release two("2.0");
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard links" : "symbolic links");
    TempDir home("kestrel-e2e-home");
    ASSERT_EQ(run_kestrel(home.path(), one.args()).code, 0);
    const std::vector<std::string> names = {"install-journal.json", "componments.json",
                                            "app-extra-info.json"};
    for (const auto& name : names) {
      const fs::path user = home / ("mine-" + name);
      test::write_file(user, "the user's " + name);
      fs::remove(data_dir(home.path()) / name);
      if (hard) {
        fs::create_hard_link(user, data_dir(home.path()) / name);
      } else {
        fs::create_symlink(user, data_dir(home.path()) / name);
      }
    }
    const std::vector<std::string> args = {"--silent", "--source", "planted", "--feed-url",
                                           two.dir.path().string() + "/"};
    const RunResult run = run_kestrel(home.path(), args);
    EXPECT_EQ(run.code, 0) << run.err;
    for (const auto& name : names) {
      EXPECT_EQ(test::read_file(home / ("mine-" + name)), "the user's " + name) << name;
    }
    EXPECT_EQ(whole_release(home.path()), "2.0");
    const fs::path extra = data_dir(home.path()) / "app-extra-info.json";
    EXPECT_FALSE(fs::is_symlink(extra));
    EXPECT_EQ(test::read_file(extra), R"({"source":"planted"})");
  }
}

// Archives as releases ship them. A support archive without its role's entry, or with a link
// that leaves its entry, is refused (exit 5) and the installed release stays whole; a README
// beside the application bundle is left out and the bundle installs.
TEST_F(Recovery, ArchivesAreCheckedAsReleasesShipThem) {
  Release one("1.0");
  struct Case {
    const char* name;
    std::function<void(const fs::path& work, Release& release)> remake;
    int code;
    std::string said;  // in standard error (refused) or in the log (installed)
  };
  auto remake_ffmpeg = [](const fs::path& work, Release& release,
                          const std::function<void(const fs::path&)>& fill) {
    fill(work / "ff");
    fs::remove(release.dir / ("ffmpeg-" + release.version + ".7z"));
    make_7z(work / "ff", release.dir / ("ffmpeg-" + release.version + ".7z"));
  };
  const std::vector<Case> cases = {
      {"no ffmpeg in the ffmpeg archive",
       [&](const fs::path& work, Release& r) {
         remake_ffmpeg(work, r, [](const fs::path& ff) {
           test::write_file(ff / "notffmpeg/version", "2.0");
         });
       },
       5, "The ffmpeg archive does not hold \"ffmpeg\""},
      {"a link in ffmpeg to the component folder",
       [&](const fs::path& work, Release& r) {
         remake_ffmpeg(work, r, [](const fs::path& ff) {
           test::write_file(ff / "ffmpeg/version", "2.0");
           fs::create_directory_symlink("..", ff / "ffmpeg/up");
         });
       },
       5, "unsafe symbolic link in archive: up -> .."},
      {"a README and a LICENSE beside the bundle",
       [&](const fs::path& work, Release& r) {
         make_app_bundle(work / "app");
         test::write_file(work / "app" / kApp / "Contents/Resources/version", "2.0");
         test::write_file(work / "app/README.txt", "read me");
         test::write_file(work / "app/LICENSE", "licence");
         fs::remove(r.dir / r.app_file);
         make_7z(work / "app", r.dir / r.app_file);
       },
       0, "the application archive also holds [\"LICENSE\", \"README.txt\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home("kestrel-e2e-home");
    ASSERT_EQ(run_kestrel(home.path(), one.args()).code, 0);
    Release two("2.0");
    TempDir work("kestrel-e2e-src");
    c.remake(work.path(), two);
    two.write(two.base());
    const RunResult run = run_kestrel(home.path(), two.args());
    EXPECT_EQ(run.code, c.code) << run.err;
    const std::string log = test::read_file(log_file(home.path()));
    if (c.code != 0) {
      EXPECT_TRUE(contains(run.err, c.said)) << run.err;
      EXPECT_EQ(whole_release(home.path()), "1.0") << log;
      continue;
    }
    EXPECT_TRUE(contains(log, c.said)) << log;
    EXPECT_EQ(whole_release(home.path()), "2.0") << log;
    EXPECT_EQ(entries_starting(home / "Applications", ""), std::vector<std::string>{kApp});
  }
}

// A home folder whose name is not UTF-8 cannot be written into the records: the run says so
// before it reads the feed, downloads or unpacks anything, every time.
TEST_F(Recovery, AHomeWhoseNameCannotBeRecordedIsRefusedFirst) {
  Release one("1.0");
  TempDir root("kestrel-e2e-home");
  const fs::path home = root / "caf\xe9";
  fs::create_directories(home);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const RunResult run = run_kestrel(home, one.args());
    EXPECT_EQ(run.code, 4) << run.err;
    EXPECT_TRUE(contains(run.err, "The name of the home folder cannot be recorded")) << run.err;
    EXPECT_TRUE(contains(run.err, "is not valid UTF-8")) << run.err;
    EXPECT_FALSE(fs::exists(data_dir(home)));
    EXPECT_FALSE(fs::exists(home / "Applications"));
  }
}

}  // namespace
}  // namespace kestrel::e2e
