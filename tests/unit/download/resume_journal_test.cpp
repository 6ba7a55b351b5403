// The control file a resumable download keeps: rewritten under a fresh name and renamed, so that a
// link planted at its name or at a temporary name beside it is never written through.
#include "download/resume.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "support/test_servers.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;

TEST(ResumeJournal, ALinkPlantedAtTheControlFileIsReplacedNotWrittenThrough) {
  test::TempDir dir;
  const fs::path file = dir / "app.7z";
  const fs::path control = control_path(file);
  const fs::path victim = dir.write("victim.txt", "keep me");
  ResumeRecord record;
  record.url = "https://dl.example.com/app.7z";
  record.size = 100;
  record.parts = {ResumePart{0, 99, 0}};

  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"a hard link at the control file",
       [&] { ASSERT_EQ(::link(victim.c_str(), control.c_str()), 0); }},
      {"a hard link at the old temporary name",
       [&] { ASSERT_EQ(::link(victim.c_str(), (control.string() + ".tmp").c_str()), 0); }},
      {"a symbolic link at the control file", [&] { fs::create_symlink(victim, control); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(control);
    fs::remove(control.string() + ".tmp");
    c.plant();
    ResumeJournal journal(control, record);
    ASSERT_TRUE(journal.write_now());
    EXPECT_EQ(test::read_file(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(control));
    EXPECT_EQ(fs::hard_link_count(control), 1U);
    EXPECT_NE(test::read_file(control).find("dl.example.com/app.7z"), std::string::npos);
  }
}

// A control file is taken when its parts tile the file, whatever plan or splits made them; anything
// else starts the download from zero rather than guess which bytes are on disk.
TEST(ResumeParts, TakenWhenThePartsTileTheFile) {
  test::TempDir dir;
  const fs::path file = dir.write("app.7z", std::string(100, 'x'));
  const fs::path control = control_path(file);
  ResumeRecord current;
  current.url = "https://dl.example.com/app.7z";
  current.size = 100;
  ResumeRecord larger = current;
  larger.size = 200;
  current.etag = "\"v1\"";
  struct Case {
    const char* name;
    std::vector<ResumePart> parts;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"one part", {{0, 99, 40}}, true},
      {"four planned parts", {{0, 24, 10}, {25, 49, 49}, {50, 74, 60}, {75, 99, 100}}, true},
      {"a split part recorded last", {{0, 29, 30}, {60, 99, 70}, {30, 59, 45}}, true},
      // The partial file holds 100 bytes of 200 here: a part split off past them that wrote
      // nothing yet claims nothing.
      {"a split part not begun past the file's end", {{0, 149, 90}, {150, 199, 150}}, true},
      {"bytes claimed past the file's end", {{0, 149, 90}, {150, 199, 160}}, false},
      {"a gap between parts", {{0, 29, 10}, {31, 99, 40}}, false},
      {"overlapping parts", {{0, 50, 10}, {40, 99, 40}}, false},
      {"short of the end", {{0, 49, 10}, {50, 98, 60}}, false},
      {"past the end", {{0, 49, 10}, {50, 100, 60}}, false},
      {"an offset before its part", {{0, 49, 10}, {50, 99, 40}}, false},
      {"an offset past its part", {{0, 49, 51}, {50, 99, 60}}, false},
      {"a part without end", {{0, std::nullopt, 10}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ResumeRecord& download = c.parts.back().end == 199u ? larger : current;
    ResumeRecord saved = download;
    saved.parts = c.parts;
    test::write_file(control, to_json(saved));
    const auto parts = resume_parts(control, file, download);
    ASSERT_EQ(parts.has_value(), c.taken) << (parts ? "" : parts.error().text());
    if (parts) {
      // In file order, as the transfer goes on from them.
      EXPECT_TRUE(std::is_sorted(parts->begin(), parts->end(),
                                 [](const auto& a, const auto& b) { return a.start < b.start; }));
      EXPECT_EQ(parts->size(), c.parts.size());
    }
  }
}

// A split while the download runs is recorded at once in the record the next write puts on disk.
TEST(ResumeJournal, ASplitIsRecordedAsTwoParts) {
  test::TempDir dir;
  const fs::path control = control_path(dir / "app.7z");
  ResumeRecord record;
  record.url = "https://dl.example.com/app.7z";
  record.size = 100;
  record.parts = {ResumePart{0, 99, 0}};
  ResumeJournal journal(control, record);
  journal.advance(0, 20);
  EXPECT_FALSE(journal.split(0, 10));   // before what the part wrote
  EXPECT_FALSE(journal.split(0, 100));  // past its end
  const auto index = journal.split(0, 60);
  ASSERT_TRUE(index);
  EXPECT_EQ(*index, 1u);
  journal.advance(1, 70);
  ASSERT_TRUE(journal.write_now());
  const auto saved = parse_resume_record(test::read_file(control));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->parts, (std::vector<ResumePart>{{0, 59, 20}, {60, 99, 70}}));
}

// What a kill costs is what the control file does not say yet. However many parts run, the file is
// rewritten once they together moved a 64th of it (at least 1 MiB), not only after a second: on a
// fast link a second is much of the file. (A write also happens once a second; either way the
// offsets below must be on disk.)
TEST(ResumeJournal, RewrittenOnceThePartsTogetherMovedAStep) {
  test::TempDir dir;
  const fs::path control = control_path(dir / "app.7z");
  constexpr std::uint64_t kSize = std::uint64_t{256} << 20;
  constexpr std::uint64_t kQuarter = kSize / 4;
  const std::uint64_t step = ResumeJournal::step_for(kSize);
  ASSERT_EQ(step, std::uint64_t{4} << 20);
  ResumeRecord record;
  record.url = "https://dl.example.com/app.7z";
  record.size = kSize;
  for (std::uint64_t i = 0; i < 4; ++i) {
    record.parts.push_back(ResumePart{i * kQuarter, (i + 1) * kQuarter - 1, i * kQuarter});
  }
  ResumeJournal journal(control, record);
  ASSERT_TRUE(journal.write_now());
  // Every part moves a quarter of a step: no part alone is near it, together they are there.
  for (std::uint64_t i = 0; i < 4; ++i) {
    journal.advance(i, i * kQuarter + step / 4);
  }
  const auto saved = parse_resume_record(test::read_file(control));
  ASSERT_TRUE(saved);
  for (std::uint64_t i = 0; i < 4; ++i) {
    EXPECT_EQ(saved->parts[i].offset, i * kQuarter + step / 4) << "part " << i;
  }
}

TEST(ResumeJournal, TheStepIsAFileShareWithinBounds) {
  struct Case {
    std::uint64_t size;
    std::uint64_t step;
  };
  constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
  for (const Case& c : std::vector<Case>{{0, MiB},
                                         {10 * MiB, MiB},
                                         {64 * MiB, MiB},
                                         {200 * MiB, 200 * MiB / 64},
                                         {4096 * MiB, 64 * MiB},
                                         {65536 * MiB, 64 * MiB}}) {
    EXPECT_EQ(ResumeJournal::step_for(c.size), c.step) << c.size;
  }
}

}  // namespace
}  // namespace kestrel
