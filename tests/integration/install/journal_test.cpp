// The journal's recovery on real folders: what a killed run leaves is finished or undone, a
// damaged journal touches nothing, and a committed one is only cleaned up.
#include "install/journal.h"

#include <gtest/gtest.h>

#include "integration/install/archive_fixtures.h"
#include "support/test_servers.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::tree;

// An installed release "old" with two entries, and a staged release "new" in a staging folder,
// as a run leaves them right before its journal is written.
struct Fixture {
  TempDir dir{"kestrel-journal"};
  fs::path data = dir / "data";
  fs::path comp = dir / "data/comp";
  fs::path staging = comp / ".kestrel-staging-abc";
  fs::path journal = data / kJournalFile;
  CommitPlan plan;
  Fixture() {
    test::write_file(comp / "ffmpeg/v", "old");
    test::write_file(comp / "readme", "old");
    test::write_file(staging / "unpacked/ffmpeg/v", "new");
    test::write_file(staging / "unpacked/readme", "new");
    test::write_file(data / "componments.json", "old records");
    test::write_file(staging / kCommitMarker, "");
    for (const char* name : {"ffmpeg", "readme"}) {
      plan.swaps.push_back({comp / name, staging / "unpacked" / name,
                            staging / (std::string(".previous-") + name), true});
    }
    plan.staging = {staging};
    plan.records = data / "componments.json";
    plan.new_records = "new records";
    plan.old_records = "old records";
  }
  std::string release() const {
    const std::string a = read_file(comp / "ffmpeg/v");
    const std::string b = read_file(comp / "readme");
    const std::string r = read_file(data / "componments.json");
    return a == b && r == a + " records" ? a : "mixed: " + a + "/" + b + "/" + r;
  }
  void write_journal(std::string_view state) const {
    test::write_file(journal, journal_text(plan, state));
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.write_journal("committing");
    c.left(f);
    ASSERT_TRUE(recover_commit(f.journal).has_value());
    EXPECT_EQ(f.release(), c.release);
    EXPECT_FALSE(fs::exists(f.journal));
    EXPECT_FALSE(fs::exists(f.staging));
  }
}

TEST(Journal, ADamagedJournalTouchesNothingAndACommittedOneIsCleanedUp) {
  Fixture damaged;
  test::write_file(damaged.journal, "{\"state\":\"committing\",\"swaps\":[");
  auto result = recover_commit(damaged.journal);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "An earlier installation could not be finished");
  EXPECT_EQ(damaged.release(), "old");
  EXPECT_TRUE(fs::exists(damaged.staging / "unpacked/ffmpeg/v"));

  Fixture done;
  fs::rename(done.comp / "ffmpeg", done.staging / ".previous-ffmpeg");
  fs::rename(done.staging / "unpacked/ffmpeg", done.comp / "ffmpeg");
  fs::rename(done.comp / "readme", done.staging / ".previous-readme");
  fs::rename(done.staging / "unpacked/readme", done.comp / "readme");
  test::write_file(done.data / "componments.json", "new records");
  done.write_journal("committed");
  ASSERT_TRUE(recover_commit(done.journal).has_value());
  EXPECT_EQ(done.release(), "new");
  EXPECT_FALSE(fs::exists(done.staging));
  EXPECT_FALSE(fs::exists(done.journal));

  Fixture none;
  ASSERT_TRUE(recover_commit(none.journal).has_value());
  EXPECT_EQ(none.release(), "old");
  EXPECT_TRUE(fs::exists(none.staging)) << "no journal: nothing to finish";
}

TEST(Journal, TheJournalReadsBackAsWritten) {
  Fixture f;
  f.plan.old_records.reset();
  auto parsed = parse_journal(journal_text(f.plan, "committing"));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->first, "committing");
  EXPECT_EQ(parsed->second.swaps.size(), 2u);
  EXPECT_EQ(parsed->second.swaps[1].aside, f.staging / ".previous-readme");
  EXPECT_TRUE(parsed->second.swaps[0].had_old);
  EXPECT_FALSE(parsed->second.old_records.has_value());
  EXPECT_EQ(parsed->second.new_records, "new records");
  EXPECT_FALSE(parse_journal(R"({"state":"maybe","swaps":[],"staging":[],"records":"",)"
                             R"("new_records":"","old_records":null})")
                   .has_value());
}

}  // namespace
}  // namespace kestrel
