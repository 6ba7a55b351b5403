// The journal's recovery on real folders: what a killed run leaves is finished or undone, a
// damaged or foreign journal touches nothing outside the installer's folders and is set aside,
// and a committed or rolled-back one is only cleaned up.
#include "install/journal.h"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "install/archive.h"

#include "integration/install/archive_fixtures.h"
#include "support/test_servers.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::snapshot;
using test::TempDir;
using test::tree;

// An installed release "old" with two entries, and a staged release "new" in a staging folder,
// as a run leaves them right before its journal is written.
struct Fixture {
  TempDir dir{"kestrel-journal"};
  fs::path data = dir / "data";
  fs::path comp = dir / "data/comp";
  fs::path apps = dir / "Applications";
  fs::path staging = comp / ".kestrel-staging-abc";
  fs::path journal = data / kJournalFile;
  CommitPlan plan;
  Fixture() {
    test::write_file(comp / "ffmpeg/v", "old");
    test::write_file(comp / "ffmpeg/bin/tool", "old tool");
    test::write_file(comp / "readme", "old");
    test::write_file(staging / "unpacked/ffmpeg/v", "new");
    test::write_file(staging / "unpacked/ffmpeg/bin/tool", "new tool");
    test::write_file(staging / "unpacked/readme", "new");
    test::write_file(data / "componments.json", "old records");
    test::write_file(staging / kCommitMarker, journal.string());
    test::write_file(staging / kStagedMark, "");
    for (const char* name : {"ffmpeg", "readme"}) {
      plan.swaps.push_back({comp / name, staging / "unpacked" / name,
                            staging / (std::string(".previous-") + name), true});
    }
    plan.staging = {staging};
    plan.records = data / "componments.json";
    plan.new_records = "new records";
    plan.old_records = "old records";
  }
  JournalScope scope() const { return {data, comp, {apps}, "Tamrisk Clipway.app"}; }
  std::string release() const {
    const std::string a = read_file(comp / "ffmpeg/v");
    const std::string tool = read_file(comp / "ffmpeg/bin/tool");
    const std::string b = read_file(comp / "readme");
    const std::string r = read_file(data / "componments.json");
    return a == b && tool == a + " tool" && r == a + " records"
               ? a
               : "mixed: " + a + "/" + tool + "/" + b + "/" + r;
  }
  void write_journal(std::string_view state) const {
    test::write_file(journal, journal_text(plan, state));
  }
  // The journals set aside as damaged, by content.
  std::vector<std::string> set_aside() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(data)) {
      if (entry.path().filename().string().starts_with("install-journal.json.damaged-")) {
        if (entry.is_symlink()) {
          out.push_back("-> " + fs::read_symlink(entry.path()).string());
        } else {
          out.push_back(entry.is_regular_file() ? read_file(entry.path()) : "not a file");
        }
      }
    }
    return out;
  }
};

// What the commit hook saw: each step's name and whether the journal was on disk then.
std::vector<std::pair<std::string, bool>>& seen_steps() {
  static std::vector<std::pair<std::string, bool>> seen;
  return seen;
}
fs::path& hooked_journal() {
  static fs::path journal;
  return journal;
}

// A kill test ends the process at a named step and relies on the journal being there: every step
// from "journal" to "cleanup" comes with the journal on disk, in the commit's order, and the
// hook is gone once unset.
TEST(Journal, TheStepHookSeesEveryStepInOrder) {
  Fixture f;
  hooked_journal() = f.journal;
  seen_steps().clear();
  set_commit_step_hook([](std::string_view step) {
    seen_steps().emplace_back(std::string(step), fs::exists(hooked_journal()));
  });
  auto committed = commit_plan(f.journal, f.plan);
  set_commit_step_hook(nullptr);
  ASSERT_TRUE(committed.has_value()) << committed.error().text();
  const std::vector<std::pair<std::string, bool>> expected = {
      {"journal", true}, {"aside-0", true}, {"in-0", true},      {"aside-1", true},
      {"in-1", true},    {"records", true}, {"committed", true}, {"cleanup", true}};
  EXPECT_EQ(seen_steps(), expected);
  EXPECT_EQ(f.release(), "new");

  Fixture again;
  seen_steps().clear();
  ASSERT_TRUE(commit_plan(again.journal, again.plan).has_value());
  EXPECT_TRUE(seen_steps().empty());
}

TEST(Journal, RecoveryFinishesOrUndoesWhatAKillLeft) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> left;  // the state the killed run left on disk
    std::string release;
  };
  const std::vector<Case> cases = {
      {"killed right after the journal", [](Fixture&) {}, "new"},
      {"killed after the first old entry went aside",
       [](Fixture& f) { fs::rename(f.comp / "ffmpeg", f.staging / ".previous-ffmpeg"); }, "new"},
      {"killed after the first swap",
       [](Fixture& f) {
         fs::rename(f.comp / "ffmpeg", f.staging / ".previous-ffmpeg");
         fs::rename(f.staging / "unpacked/ffmpeg", f.comp / "ffmpeg");
       },
       "new"},
      {"a staged entry lost before it was moved in: undone",
       [](Fixture& f) {
         fs::rename(f.comp / "ffmpeg", f.staging / ".previous-ffmpeg");
         fs::rename(f.staging / "unpacked/ffmpeg", f.comp / "ffmpeg");
         fs::remove_all(f.staging / "unpacked/readme");
       },
       "old"},
      // What an undone commit's clean-up leaves when a kill cuts it short, in whatever order the
      // deletion went: half a staged folder is never taken for a new entry.
      {"a staging folder half deleted, its mark gone: undone",
       [](Fixture& f) {
         fs::remove(f.staging / kStagedMark);
         fs::remove(f.staging / "unpacked/ffmpeg/v");
       },
       "old"},
      {"an older build's staging folder (no mark) half deleted: undone",
       [](Fixture& f) {
         fs::remove(f.staging / kStagedMark);
         fs::remove_all(f.staging / "unpacked/ffmpeg/bin");
       },
       "old"},
      {"an older build's commit killed with every entry moved in: completed",
       [](Fixture& f) {
         fs::remove(f.staging / kStagedMark);
         for (const char* name : {"ffmpeg", "readme"}) {
           fs::rename(f.comp / name, f.staging / (std::string(".previous-") + name));
           fs::rename(f.staging / "unpacked" / name, f.comp / name);
         }
       },
       "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.write_journal("committing");
    c.left(f);
    ASSERT_TRUE(recover_commit(f.journal, f.scope()).has_value());
    EXPECT_EQ(f.release(), c.release);
    EXPECT_FALSE(fs::exists(f.journal));
    EXPECT_FALSE(fs::exists(f.staging));
  }
}

// A journal marked rolled back is only cleaned up, however much of its staging a kill left: the
// earlier release was whole again before anything was deleted.
TEST(Journal, ARolledBackJournalIsOnlyCleanedUp) {
  const std::vector<std::pair<const char*, std::function<void(Fixture&)>>> cases = {
      {"nothing deleted yet", [](Fixture&) {}},
      {"the mark deleted", [](Fixture& f) { fs::remove(f.staging / kStagedMark); }},
      {"half a staged entry deleted, the mark kept",
       [](Fixture& f) { fs::remove(f.staging / "unpacked/ffmpeg/v"); }},
      {"every staged entry deleted", [](Fixture& f) { fs::remove_all(f.staging / "unpacked"); }},
  };
  for (const auto& [name, left] : cases) {
    SCOPED_TRACE(name);
    Fixture f;
    f.write_journal("rolled-back");
    left(f);
    ASSERT_TRUE(recover_commit(f.journal, f.scope()).has_value());
    EXPECT_EQ(f.release(), "old");
    EXPECT_FALSE(fs::exists(f.journal));
    EXPECT_FALSE(fs::exists(f.staging));
  }
}

// A failed commit puts the old release back and says so in the journal before the first
// deletion: a kill at the clean-up finds a rolled-back journal and a staging folder still whole.
TEST(Journal, AFailedCommitIsMarkedRolledBackBeforeAnythingIsDeleted) {
  Fixture f;
  fs::remove(f.data / "componments.json");
  test::write_file(f.data / "componments.json/x", "the record cannot be replaced");
  f.plan.old_records.reset();
  hooked_journal() = f.journal;
  static std::string state_at_cleanup;
  static bool staged_whole_at_cleanup = false;
  static fs::path staging;
  staging = f.staging;
  set_commit_step_hook([](std::string_view step) {
    if (step == "cleanup") {
      const auto text = read_file(hooked_journal());
      auto parsed = parse_journal(text);
      state_at_cleanup = parsed ? parsed->first : "unreadable";
      staged_whole_at_cleanup = fs::exists(staging / kStagedMark) &&
                                read_file(staging / "unpacked/ffmpeg/bin/tool") == "new tool";
    }
  });
  auto committed = commit_plan(f.journal, f.plan);
  set_commit_step_hook(nullptr);
  EXPECT_FALSE(committed.has_value());
  EXPECT_EQ(state_at_cleanup, "rolled-back");
  EXPECT_TRUE(staged_whole_at_cleanup);
  EXPECT_EQ(read_file(f.comp / "ffmpeg/v"), "old");
  EXPECT_EQ(read_file(f.comp / "readme"), "old");
  EXPECT_FALSE(fs::exists(f.journal));
  EXPECT_FALSE(fs::exists(f.staging));
}

TEST(Journal, ADamagedJournalIsSetAsideAndItsStagingSweptAndACommittedOneIsCleanedUp) {
  Fixture damaged;
  const std::string truncated = journal_text(damaged.plan, "committing").substr(0, 120);
  test::write_file(damaged.journal, truncated);
  ASSERT_TRUE(recover_commit(damaged.journal, damaged.scope()).has_value());
  EXPECT_EQ(damaged.release(), "old");
  EXPECT_FALSE(fs::exists(damaged.journal));
  EXPECT_EQ(damaged.set_aside(), std::vector<std::string>{truncated});
  EXPECT_TRUE(fs::exists(damaged.staging / "unpacked/ffmpeg/v"));
  // Its staging folder names a journal that is gone: the sweep takes it. An older build's marker
  // names no journal, and its folder stays for that build's recovery.
  const fs::path older = damaged.comp / ".kestrel-staging-older";
  test::write_file(older / kCommitMarker, "");
  remove_stale_staging(damaged.comp, kStagingPrefix);
  EXPECT_FALSE(fs::exists(damaged.staging));
  EXPECT_TRUE(fs::exists(older));
  EXPECT_EQ(damaged.release(), "old");

  Fixture done;
  fs::rename(done.comp / "ffmpeg", done.staging / ".previous-ffmpeg");
  fs::rename(done.staging / "unpacked/ffmpeg", done.comp / "ffmpeg");
  fs::rename(done.comp / "readme", done.staging / ".previous-readme");
  fs::rename(done.staging / "unpacked/readme", done.comp / "readme");
  test::write_file(done.data / "componments.json", "new records");
  done.write_journal("committed");
  ASSERT_TRUE(recover_commit(done.journal, done.scope()).has_value());
  EXPECT_EQ(done.release(), "new");
  EXPECT_FALSE(fs::exists(done.staging));
  EXPECT_FALSE(fs::exists(done.journal));

  Fixture none;
  ASSERT_TRUE(recover_commit(none.journal, none.scope()).has_value());
  EXPECT_EQ(none.release(), "old");
  EXPECT_TRUE(fs::exists(none.staging)) << "no journal: nothing to finish";
}

// Whatever a journal says, recovery acts only inside the installer's own folders and names: for
// each journal of the table the user's folders, another product's folders and another
// application beside the bundle stay exactly as they were, the installed release stays whole,
// and the journal is set aside.
TEST(Journal, RecoveryNeverTouchesAPathOutsideTheOwnedFolders) {
  struct Case {
    const char* name;
    // The journal (or its place) as found; `decoy` holds the user's and the other product's files.
    std::function<void(Fixture&, const fs::path& decoy)> plant;
  };
  auto journal_of = [](Fixture& f, const std::function<void(CommitPlan&)>& edit,
                       std::string_view state = "committing") {
    CommitPlan plan = f.plan;
    edit(plan);
    test::write_file(f.journal, journal_text(plan, state));
  };
  const std::vector<Case> cases = {
      {"a staging folder that is a user folder",
       [&](Fixture& f, const fs::path& decoy) {
         journal_of(
             f, [&](CommitPlan& p) { p.staging = {decoy / "Documents"}; }, "committed");
       }},
      {"a staging folder that climbs out of the component folder",
       [&](Fixture& f, const fs::path& decoy) {
         journal_of(
             f,
             [&](CommitPlan& p) {
               p.staging.push_back(f.comp / ".." / ".." / decoy.filename() / "Documents" /
                                   ".kestrel-staging-x");
             },
             "committed");
       }},
      {"a swap target that is a user folder",
       [&](Fixture& f, const fs::path& decoy) {
         journal_of(f, [&](CommitPlan& p) { p.swaps[0].target = decoy / "Documents"; });
       }},
      {"an old entry put aside into a user folder",
       [&](Fixture& f, const fs::path& decoy) {
         journal_of(f, [&](CommitPlan& p) { p.swaps[0].aside = decoy / "Documents/.previous"; });
       }},
      {"a record path that is a user file",
       [&](Fixture& f, const fs::path& decoy) {
         journal_of(f, [&](CommitPlan& p) { p.records = decoy / "notes.txt"; });
       }},
      {"a staging folder that is a link to a user folder",
       [&](Fixture& f, const fs::path& decoy) {
         const fs::path linked = f.comp / ".kestrel-staging-link";
         fs::create_directory_symlink(decoy / "Documents", linked);
         journal_of(f, [&](CommitPlan& p) {
           p.staging = {linked};
           p.swaps = {
               {f.comp / "ffmpeg", linked / "unpacked/ffmpeg", linked / ".previous-ffmpeg", true}};
         });
       }},
      {"a staged folder reached through a link to a user folder",
       [&](Fixture& f, const fs::path& decoy) {
         fs::remove_all(f.staging / "unpacked");
         fs::create_directory_symlink(decoy / "Documents", f.staging / "unpacked");
         journal_of(f, [&](CommitPlan& p) { p.swaps.resize(1); });
       }},
      {"another product's journal",
       [&](Fixture& f, const fs::path& decoy) {
         const fs::path other = decoy / "Other Product/com.other";
         journal_of(f, [&](CommitPlan& p) {
           p.staging = {other / ".kestrel-staging-o"};
           p.swaps = {{other / "ffmpeg", other / ".kestrel-staging-o/unpacked/ffmpeg",
                       other / ".kestrel-staging-o/.previous-ffmpeg", true}};
           p.records = decoy / "Other Product/componments.json";
         });
       }},
      {"another application beside the bundle",
       [&](Fixture& f, const fs::path&) {
         const fs::path staging = f.apps / ".kestrel-staging-app";
         test::write_file(staging / "unpacked/Other.app/Contents/Info.plist", "plist");
         test::write_file(staging / kStagedMark, "");
         journal_of(f, [&](CommitPlan& p) {
           p.staging = {staging};
           p.swaps = {{f.apps / "Other.app", staging / "unpacked/Other.app",
                       staging / ".previous.app", true}};
         });
       }},
      {"the installer's cache as a component entry",
       [&](Fixture& f, const fs::path&) {
         journal_of(f, [&](CommitPlan& p) {
           p.swaps[0] = {f.comp / "installer-cache", f.staging / "unpacked/installer-cache",
                         f.staging / ".previous-installer-cache", true};
         });
       }},
      {"relative paths",
       [&](Fixture& f, const fs::path&) {
         journal_of(f, [&](CommitPlan& p) {
           p.staging = {"Documents"};
           p.swaps.clear();
         });
       }},
      {"a truncated journal",
       [&](Fixture& f, const fs::path&) {
         test::write_file(f.journal, journal_text(f.plan, "committing").substr(0, 200));
       }},
      {"an unknown state",
       [&](Fixture& f, const fs::path&) {
         journal_of(
             f, [](CommitPlan&) {}, "finished");
       }},
      {"not an object", [&](Fixture& f, const fs::path&) { test::write_file(f.journal, "[1]"); }},
      {"a link to a user file",
       [&](Fixture& f, const fs::path& decoy) {
         fs::create_symlink(decoy / "notes.txt", f.journal);
       }},
      {"a FIFO",
       [&](Fixture& f, const fs::path&) { ASSERT_EQ(::mkfifo(f.journal.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const fs::path decoy = f.dir / "home";
    test::write_file(decoy / "Documents/thesis.txt", "thesis");
    test::write_file(decoy / "Documents/unpacked/ffmpeg/keep", "keep");
    test::write_file(decoy / "notes.txt", "notes");
    test::write_file(decoy / "Other Product/componments.json", "other records");
    test::write_file(decoy / "Other Product/com.other/ffmpeg/v", "other old");
    test::write_file(decoy / "Other Product/com.other/.kestrel-staging-o/unpacked/ffmpeg/v",
                     "other new");
    test::write_file(f.apps / "Other.app/Contents/Info.plist", "the other app");
    const auto decoy_before = snapshot(decoy);
    const auto apps_before = snapshot(f.apps / "Other.app");
    c.plant(f, decoy);
    ASSERT_TRUE(recover_commit(f.journal, f.scope()).has_value());
    EXPECT_EQ(snapshot(decoy), decoy_before);
    EXPECT_EQ(snapshot(f.apps / "Other.app"), apps_before);
    EXPECT_EQ(f.release(), "old");
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.journal)));
    EXPECT_EQ(f.set_aside().size(), 1u);
  }
}

TEST(Journal, TheJournalReadsBackAsWritten) {
  Fixture f;
  // No earlier record file: this is written as null and must read back as no value, which differs
  // from an empty record.
  f.plan.old_records.reset();
  auto parsed = parse_journal(journal_text(f.plan, "committing"));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->first, "committing");
  EXPECT_EQ(parsed->second.swaps.size(), 2u);
  EXPECT_EQ(parsed->second.swaps[1].aside, f.staging / ".previous-readme");
  EXPECT_TRUE(parsed->second.swaps[0].had_old);
  EXPECT_FALSE(parsed->second.old_records.has_value());
  EXPECT_EQ(parsed->second.new_records, "new records");
  // Well-formed JSON whose state is neither "committing" nor "committed" is refused instead of
  // being taken for one of them.
  EXPECT_FALSE(parse_journal(R"({"state":"maybe","swaps":[],"staging":[],"records":"",)"
                             R"("new_records":"","old_records":null})")
                   .has_value());
}

}  // namespace
}  // namespace kestrel
