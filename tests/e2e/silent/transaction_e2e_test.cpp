// The run as one transaction, with the real binary: a kill at each step of the commit, the
// installer's own folders that are links or hold FIFOs, a second installer during the unpacking,
// Mac-made archives and offline runs after online ones.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_support.h"
#include "release_fixture.h"

namespace kestrel::e2e {
namespace {

using test::TempDir;

class Transaction : public IsolatedRun {};

// A kill -9 at each step of the commit (the installer's test build ends itself there), then a run
// of the shipped installer that cannot install anything (its feed is missing): that run finishes
// the killed commit first, and the installation is one release whole. The shipped installer
// ignores the test build's variable.
TEST_F(Transaction, AKillAtEachCommitStepLeavesOneReleaseWhole) {
  Release one("1.0");
  Release two("2.0");
  TempDir missing("kestrel-e2e-missing");
  // Swaps: ffmpeg, node_modules.asar, node_modules.asar.unpacked, the bundle.
  const std::vector<std::string> steps = {"journal", "aside-0", "in-0",      "aside-1",
                                          "in-1",    "aside-2", "in-2",      "aside-3",
                                          "in-3",    "records", "committed", "cleanup"};
  for (const auto& step : steps) {
    SCOPED_TRACE(step);
    TempDir home("kestrel-e2e-home");
    ASSERT_EQ(run_kestrel(home.path(), one.args()).code, 0);
    ASSERT_EQ(whole_release(home.path()), "1.0");

    const RunResult killed =
        run_kestrel(home.path(), two.args(),
                    {.env = {"KESTREL_TEST_KILL_AT=" + step}, .binary = KESTREL_KILLABLE_BINARY});
    ASSERT_EQ(killed.code, 128 + SIGKILL) << killed.err;
    ASSERT_TRUE(fs::exists(data_dir(home.path()) / "install-journal.json"));

    const RunResult next = run_kestrel(
        home.path(), {"--silent", "--feed-url", (missing / "gone/latest-mac.yml").string()});
    EXPECT_NE(next.code, 0) << "the feed is missing";
    // Every step is after the journal: the new release was staged whole, so it is completed.
    const std::string log = test::read_file(log_file(home.path()));
    EXPECT_EQ(whole_release(home.path()), "2.0") << log;
    EXPECT_TRUE(contains(log, step == "committed" || step == "cleanup"
                                  ? "cleaning up after the installation"
                                  : "the unfinished installation was completed"))
        << log;
  }
}

// The kill hook lives in the test build alone: the shipped installer given the variable installs
// as if it were not set.
TEST_F(Transaction, TheShippedInstallerHasNoKillHook) {
  Release one("1.0");
  TempDir home("kestrel-e2e-home");
  const RunResult run =
      run_kestrel(home.path(), one.args(), {.env = {"KESTREL_TEST_KILL_AT=journal"}});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(whole_release(home.path()), "1.0");
}

// A failure inside the commit (the record cannot be written) undoes every swap: the earlier
// release stays whole and the run fails with the cause.
TEST_F(Transaction, AFailedRecordWriteUndoesTheCommit) {
  Release one("1.0");
  Release two("2.0");
  TempDir home("kestrel-e2e-home");
  ASSERT_EQ(run_kestrel(home.path(), one.args()).code, 0);
  // The record's place is taken by a folder: renaming the new record over it fails.
  const fs::path records = data_dir(home.path()) / "componments.json";
  const std::string old = test::read_file(records);
  fs::remove(records);
  test::write_file(records / "x", "blocks the record");
  const RunResult run = run_kestrel(home.path(), two.args());
  EXPECT_NE(run.code, 0);
  EXPECT_EQ(test::read_file(home / "Applications" / kApp / "Contents/Resources/version"), "1.0");
  EXPECT_EQ(test::read_file(components_dir(home.path()) / "ffmpeg/version"), "1.0");
  EXPECT_EQ(test::read_file(components_dir(home.path()) / "node_modules.asar"), "asar 1.0");
  EXPECT_TRUE(contains(test::read_file(log_file(home.path())),
                       "[ERROR][kestrel] the installation could not be completed"));
  EXPECT_FALSE(fs::exists(data_dir(home.path()) / "install-journal.json"));
  fs::remove_all(records);
  test::write_file(records, old);
  ASSERT_EQ(run_kestrel(home.path(), two.args()).code, 0);
  EXPECT_EQ(whole_release(home.path()), "2.0");
}

// A user who moved the download cache to a bigger disk with a link: none of that folder's files
// is touched; the installer uses a folder of its own.
TEST_F(Transaction, ACacheThatIsALinkKeepsTheUsersFiles) {
  Release one("1.0");
  TempDir home("kestrel-e2e-home");
  TempDir disk("kestrel-e2e-disk");
  test::write_file(disk / "holiday.jpg", "photo");
  test::write_file(disk / "work/report.txt", "report");
  test::write_file(disk / "ffmpeg/ffmpeg-1.0.7z", "not ours");
  fs::create_directories(components_dir(home.path()));
  fs::create_directory_symlink(disk.path(), components_dir(home.path()) / "installer-cache");
  const RunResult run = run_kestrel(home.path(), one.args());
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(tree(disk.path()),
            (std::vector<std::string>{"ffmpeg/ffmpeg-1.0.7z", "holiday.jpg", "work/report.txt"}));
  EXPECT_EQ(test::read_file(disk / "ffmpeg/ffmpeg-1.0.7z"), "not ours");
  EXPECT_FALSE(fs::is_symlink(components_dir(home.path()) / "installer-cache"));
  EXPECT_EQ(whole_release(home.path()), "1.0");
}

// Where a download lands: a FIFO is a clear error at once, never a wait; a link planted at the
// control file's temporary name never has its target written.
TEST_F(Transaction, AFifoOrALinkWhereADownloadLandsNeverBlocksOrWritesThrough) {
  Release one("1.0", 4 << 20);
  test::NginxServer nginx({.root = one.dir.path()});
  ASSERT_TRUE(nginx.ok());
  one.write(nginx.https_url("/"));
  TempDir outside("kestrel-e2e-outside");
  test::write_file(outside / "precious.txt", "precious");
  const std::vector<std::string> args = {"--silent", "--feed-url",
                                         nginx.https_url("/latest-mac.yml")};
  TempDir home("kestrel-e2e-home");
  const fs::path cache = components_dir(home.path()) / "installer-cache/installer";
  fs::create_directories(cache);
  const std::string file = "tamrisk-clipway-1.0.app.7z";
  ASSERT_EQ(::mkfifo((cache / file).c_str(), 0600), 0);
  fs::create_symlink(outside / "precious.txt", cache / (file + ".kestrel-part.tmp"));
  const RunResult blocked = run_kestrel(home.path(), args);
  EXPECT_NE(blocked.code, 0);
  EXPECT_TRUE(contains(test::read_file(log_file(home.path())), "is a FIFO, not a regular file"))
      << test::read_file(log_file(home.path()));
  EXPECT_EQ(test::read_file(outside / "precious.txt"), "precious");

  fs::remove(cache / file);
  fs::create_symlink(outside / "precious.txt", cache / (file + ".kestrel-part.tmp"));
  const RunResult run = run_kestrel(home.path(), args);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(test::read_file(outside / "precious.txt"), "precious");
  EXPECT_EQ(whole_release(home.path()), "1.0");
}

// An application ZIP made on a Mac carries "__MACOSX/", ".DS_Store" and "._*" beside the bundle.
TEST_F(Transaction, AMacMadeZipInstalls) {
  Release one("1.0");
  const std::string plist = "<plist version=\"1.0\"><dict/></plist>\n";
  make_zip({{kApp + "/Contents/Info.plist", plist},
            {kApp + "/Contents/MacOS/Tamrisk Clipway", "#!/bin/sh\n"},
            {kApp + "/Contents/Resources/version", "1.0"},
            {"__MACOSX/" + kApp + "/Contents/._Info.plist", "fork"},
            {"__MACOSX/._" + kApp, "fork"},
            {".DS_Store", "finder"},
            {"._" + kApp, "fork"}},
           one.dir / one.app_file);
  one.write(one.base());
  TempDir home("kestrel-e2e-home");
  const RunResult run = run_kestrel(home.path(), one.args());
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(whole_release(home.path()), "1.0");
  EXPECT_EQ(entries_starting(home / "Applications", ""), std::vector<std::string>{kApp});
}

// Offline after online, and offline after offline, on one HOME.
TEST_F(Transaction, OfflineRunsAfterAnOnlineOne) {
  Release one("1.0");
  test::NginxServer nginx({.root = one.dir.path()});
  ASSERT_TRUE(nginx.ok());
  one.write(nginx.https_url("/"));
  TempDir home("kestrel-e2e-home");
  const RunResult online =
      run_kestrel(home.path(), {"--silent", "--feed-url", nginx.https_url("/latest-mac.yml")});
  ASSERT_EQ(online.code, 0) << online.err;
  Release two("2.0");
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const RunResult offline = run_kestrel(home.path(), two.args());
    EXPECT_EQ(offline.code, 0) << offline.err;
    EXPECT_EQ(whole_release(home.path()), "2.0");
  }
}

// A recorded installation folder inside the bundle it would replace: refused before anything is
// touched, with a clear message; the installed application stays.
TEST_F(Transaction, AnInstallFolderInsideTheBundleIsRefused) {
  Release one("1.0");
  Release two("2.0");
  TempDir home("kestrel-e2e-home");
  ASSERT_EQ(run_kestrel(home.path(), one.args()).code, 0);
  const fs::path inside = home / "Applications" / kApp / "Contents" / kApp;
  test::write_file(data_dir(home.path()) / "install-location.json",
                   nlohmann::json{{"installDir", inside.string()}}.dump());
  const RunResult run = run_kestrel(home.path(), two.args());
  EXPECT_NE(run.code, 0);
  EXPECT_TRUE(contains(run.err, "The installation folder cannot be used")) << run.err;
  EXPECT_EQ(whole_release(home.path()), "1.0");
}

// A second installer with another product data folder runs while the first unpacks into the
// same Applications folder: it never takes the first one's staging folder, and both succeed.
TEST_F(Transaction, ASecondInstallerNeverTakesALiveStagingFolder) {
  Release big("1.0", 8 << 20);
  Release small("2.0");
  TempDir home("kestrel-e2e-home");
  TempDir other_data("kestrel-e2e-other-data");
  KestrelRun first(home.path(), big.args());
  std::optional<ChildInfo> tool;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!tool && std::chrono::steady_clock::now() < deadline && process_alive(first.pid())) {
    for (const auto& child : children_of(first.pid())) {
      const bool to_apps = std::any_of(child.argv.begin(), child.argv.end(), [](const auto& arg) {
        return arg.starts_with("-o") && contains(arg, "/Applications/.kestrel-staging-");
      });
      if (child.argv.size() > 1 && child.argv[1] == "x" && to_apps) {
        tool = child;
      }
    }
  }
  ASSERT_TRUE(tool) << "the application archive was never unpacked";
  ::kill(tool->pid, SIGSTOP);
  const RunResult second = run_kestrel(home.path(), small.args(),
                                       {.env = {"XDG_DATA_HOME=" + other_data.path().string()}});
  ::kill(tool->pid, SIGCONT);
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_TRUE(contains(test::read_file(log_file(home.path())), "another installer is using it"));
  const RunResult done = first.wait();
  EXPECT_EQ(done.code, 0) << done.err;
  EXPECT_EQ(whole_release(home.path()), "1.0");
}

}  // namespace
}  // namespace kestrel::e2e
