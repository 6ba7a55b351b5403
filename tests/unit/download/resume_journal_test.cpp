// The control file a resumable download keeps: rewritten under a fresh name and renamed, so that a
// link planted at its name or at a temporary name beside it is never written through.
#include "download/resume.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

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

}  // namespace
}  // namespace kestrel
