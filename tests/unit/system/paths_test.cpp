/*
 * Checks the machine id, the home, data and installer folders, and the directory helpers against
 * real files in temporary folders. The code under test reads HOME and XDG_DATA_HOME, so tests set
 * these with ScopedEnv before the call and read the captured log or the folder's content
 * afterwards. What depends on the running executable or on a read-only mount is asked of a helper
 * program in its own process, which answers on standard output.
 */
#include "system/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "support/test_servers.h"
#include "system/process.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;

// The 4 opening the third group is the version and the [89ab] opening the fourth is the variant.
// Only lower case matches, so an id that may come from a stored upper-case file is checked with
// is_uuid instead.
const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

TEST(MachineIdTest, UuidsAreVersion4InLowercaseCanonicalForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = make_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, kUuidV4)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a single repeated id would leave 199 or fewer.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(MachineIdTest, CreatedOnceThenReadBackUnchanged) {
  TempDir home;
  // The folder has to exist beforehand: get_machine_id does not create it, and without it each
  // call would give a different id.
  fs::create_directory(home / "Library");
  ScopedEnv env("HOME", home.path().string());
  LogCapture log(log::Level::Info);

  const std::string first = get_machine_id();
  EXPECT_TRUE(std::regex_match(first, kUuidV4)) << first;
  const fs::path file = home / "Library/._LOCAL_GUID";
  EXPECT_EQ(read_file(file), first);  // no line end
  EXPECT_EQ(get_machine_id(), first);
  EXPECT_EQ(get_machine_id(), first);

  // The first call writes and the later ones read, so both lines must be there. The two blanks
  // after "from" belong to the text that is matched.
  EXPECT_TRUE(
      log.contains("[INFO][kestrel::util] write machine id " + first + " to " + file.string()))
      << log.text();
  EXPECT_TRUE(log.contains("[INFO][kestrel::util] read machine id from  " + file.string()))
      << log.text();
}

TEST(MachineIdTest, AStoredUuidIsKeptAnythingElseIsReplaced) {
  const std::string valid = "3f2c8a1e-0000-4000-8000-000000000001";
  struct Case {
    const char* name;
    std::string content;  // written to the file, or to the link's target
    enum { File, Folder, Link, Fifo } kind;
    // True when the first call must return the id already stored; the checks on the id, the file
    // and the log all turn on it.
    bool kept;
  };
  const Case cases[] = {
      {"a UUID", valid, Case::File, true},
      {"an upper-case UUID", "3F2C8A1E-0000-4000-8000-000000000001", Case::File, true},
      {"line end", valid + "\n", Case::File, true},
      {"blanks and a Windows line end", "  " + valid + "\r\n", Case::File, true},
      {"empty file", "", Case::File, false},
      {"any text", "  not a uuid  ", Case::File, false},
      {"bytes that are not text", std::string("\xff\xfe", 2), Case::File, false},
      {"an empty folder", "", Case::Folder, false},
      {"a link to a file holding a UUID", valid, Case::Link, false},
      {"a FIFO (never waited on)", "", Case::Fifo, false},
  };
  // Each case gets its own home, so an id stored by one case can't satisfy the next.
  for (const Case& c : cases) {
    TempDir home;
    const fs::path file = home / "Library/._LOCAL_GUID";
    const fs::path target = home / "elsewhere/secret";
    // The folder stands at the id file's own path, not merely above it.
    if (c.kind == Case::Folder) {
      fs::create_directories(file);
    } else if (c.kind == Case::Fifo) {
      fs::create_directories(file.parent_path());
      // Nothing ever opens the other end, so a plain blocking open of this FIFO would hang the
      // test.
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else if (c.kind == Case::Link) {
      test::write_file(target, c.content);
      fs::create_directories(file.parent_path());
      fs::create_symlink(target, file);
    } else {
      // No folder is made first, here or for the link's target, so write_file has to create the
      // parents itself.
      test::write_file(file, c.content);
    }
    ScopedEnv env("HOME", home.path().string());
    LogCapture log(log::Level::Info);
    const std::string first = get_machine_id();
    EXPECT_TRUE(is_uuid(first)) << c.name << ": " << first;
    // A search rather than a comparison, because blanks and line ends around a kept id are trimmed
    // from the result: "  3f2c...\r\n" gives "3f2c...", which the content contains. For the link,
    // the id in its target must not come back.
    EXPECT_EQ(c.content.find(first) != std::string::npos, c.kept) << c.name;
    EXPECT_EQ(get_machine_id(), first) << c.name << ": the replacement is stored";
    EXPECT_FALSE(fs::is_symlink(file)) << c.name;
    // A kept file still has its original bytes, blanks and line end included, while a replaced one
    // holds exactly the new id.
    EXPECT_EQ(read_file(file), c.kept ? c.content : first) << c.name << ": a kept id stays as is";
    // The capture spans both calls, so a kept id must not be reported by either of them.
    EXPECT_EQ(log.contains("is not a UUID; replacing it"), !c.kept) << c.name;
    if (c.kind == Case::Link) {
      EXPECT_EQ(read_file(target), c.content) << "a planted link's target is never written";
    }
  }
}

TEST(MachineIdTest, HomeWithoutLibraryWarnsAndGivesANewIdEachCall) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  LogCapture log(log::Level::Info);
  const std::string a = get_machine_id();
  const std::string b = get_machine_id();
  EXPECT_TRUE(std::regex_match(a, kUuidV4));
  EXPECT_TRUE(std::regex_match(b, kUuidV4));
  EXPECT_NE(a, b);
  EXPECT_FALSE(fs::exists(home / "Library"));
  const std::string text = log.text();
  const std::string warn = "[WARN][kestrel::util] Failed to write machine ID to file: ";
  const auto first = text.find(warn);
  ASSERT_NE(first, std::string::npos) << text;
  // Searching again from just past the first match proves a second warning, which a plain
  // "contains" could not tell from one.
  EXPECT_NE(text.find(warn, first + 1), std::string::npos) << "warned on every call";
}

TEST(MachineIdTest, WithoutHomeNothingIsStoredOrLogged) {
  // HOME is absent in the first round and set but empty in the second; both must behave alike.
  for (const std::optional<std::string>& home :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    TempDir cwd;
    const fs::path old_cwd = fs::current_path();
    // With an empty HOME a joined path would be relative, so the working directory is moved to an
    // empty folder where such a file would be noticed.
    fs::current_path(cwd.path());
    ScopedEnv env("HOME", home);
    // Debug rather than Info, so that less important lines would be caught too.
    LogCapture log(log::Level::Debug);
    const std::string a = get_machine_id();
    const std::string b = get_machine_id();
    // Restored before the temporary folder is removed at the end of the round, so the process is
    // never left in a deleted directory.
    fs::current_path(old_cwd);
    EXPECT_TRUE(std::regex_match(a, kUuidV4));
    EXPECT_NE(a, b);
    EXPECT_EQ(log.text(), "");
    // An empty HOME must not put "Library/._LOCAL_GUID" in the working directory.
    EXPECT_FALSE(fs::exists(cwd / "Library"));
  }
}

TEST(PathsTest, HomeAndAppDataFollowTheEnvironment) {
  TempDir home;
  ScopedEnv env_home("HOME", home.path().string());
  {
    // Cleared because a value from the environment of whoever runs the tests would take precedence
    // over HOME.
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(get_home_path(), home.path());
    EXPECT_EQ(get_appdata_dir("Tamrisk Clipway").value(), home / ".local/share/Tamrisk Clipway");
    EXPECT_FALSE(fs::exists(home / ".local"));  // nothing is created
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/srv/data");
    // An absolute value replaces the whole "~/.local/share" part; HOME plays no role in the
    // result.
    EXPECT_EQ(get_appdata_dir("x").value(), fs::path("/srv/data/x"));
  }
  {
    // A relative value is not a valid base directory and is ignored.
    ScopedEnv xdg("XDG_DATA_HOME", "relative/data");
    EXPECT_EQ(get_appdata_dir("x").value(), home / ".local/share/x");
  }
}

TEST(PathsTest, MakeDirExist) {
  TempDir dir;
  const fs::path nested = dir / "a/b c/d";
  auto made = make_dir_exist(nested);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(*made, nested);
  EXPECT_TRUE(fs::is_directory(nested));
  // A second call on an existing folder succeeds as well. A failure would turn into an empty path
  // here and show up as a mismatch.
  EXPECT_EQ(make_dir_exist(nested).value_or(""), nested);

  // Whatever already exists counts, a regular file included.
  const fs::path file = dir.write("plain.txt", "x");
  EXPECT_EQ(make_dir_exist(file).value_or(""), file);
  EXPECT_EQ(read_file(file), "x");

  // The parent is a regular file, so the folder can't be created, and the error has to name the
  // path that was asked for.
  auto blocked = make_dir_exist(file / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().text().find((file / "sub").string()), std::string::npos)
      << blocked.error().text();
}

TEST(PathsTest, IsDirWritable) {
  TempDir dir;
  EXPECT_TRUE(is_dir_writable(dir.path()));
  EXPECT_TRUE(fs::is_empty(dir.path())) << "the probe file must be removed";

  const fs::path file = dir.write("plain.txt", "x");
  EXPECT_FALSE(is_dir_writable(file));
  EXPECT_FALSE(is_dir_writable(dir / "missing"));
  // The one entry is plain.txt: the two refused probes left no file behind and did not create
  // "missing".
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(PathsTest, IsDirWritableOnAReadOnlyDirectory) {
  TempDir dir;
  const fs::path target = dir / "ro";
  fs::create_directory(target);
  if (::geteuid() != 0) {
    // This replaces all mode bits, leaving 0500. They need not be put back, since removing an
    // empty folder takes write permission on its parent, not on the folder itself.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(is_dir_writable(target));
    return;
  }
  // Root ignores permission bits, so the folder is made read-only by a read-only bind mount in
  // a private mount namespace of a helper process; nothing outside that process sees it.
  auto ran =
      run_process(std::vector<std::string>{KESTREL_SYSTEM_PROBE, "writable-ro", target.string()});
  ASSERT_TRUE(ran) << ran.error().text();
  // The helper exits with 77 when the namespace or one of the mounts is refused. That says nothing
  // about is_dir_writable, so the test is skipped instead of failed.
  if (ran->exit_code == 77) {
    GTEST_SKIP() << "running as root without permission for a mount namespace, so no "
                    "read-only directory can be made: "
                 << ran->err;
  }
  EXPECT_EQ(ran->out, "false\n") << ran->err;
  // The mount existed only in the helper's namespace, so this looks at the underlying folder and
  // shows that no probe file reached it.
  EXPECT_TRUE(fs::is_empty(target));
}

TEST(PathsTest, AppBundleDirIsFourLevelsUp) {
  struct Case {
    fs::path exe;
    std::optional<fs::path> expected;
  };
  // For "/X.app/Contents/MacOS/x" the four steps are MacOS, Contents, X.app and "/".
  // "/Contents/MacOS/x" reaches "/" after three and has no fourth, hence no value.
  const Case cases[] = {
      {"/Applications/Tamrisk Clipway Installer.app/Contents/MacOS/installer", "/Applications"},
      {"/Users/me/Downloads/X.app/Contents/MacOS/x", "/Users/me/Downloads"},
      {"/X.app/Contents/MacOS/x", "/"},
      {"/Contents/MacOS/x", std::nullopt},
      {"/x", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app_bundle_dir_of(c.exe), c.expected) << c.exe;
  }
}

TEST(PathsTest, InstallerDirIsBesideTheBundleOrTheExecutable) {
  struct Case {
    fs::path exe;
    std::optional<fs::path> expected;
  };
  // The bundle rule needs the ".app", "Contents" and "MacOS" levels together; with one missing the
  // executable's own folder is the answer. A bare "kestrel" has no folder at all, so there is no
  // value.
  const Case cases[] = {
      {"/Users/me/Downloads/X Installer.app/Contents/MacOS/kestrel", "/Users/me/Downloads"},
      {"/X.app/Contents/MacOS/x", "/"},
      // Not a bundle: the folder of the executable itself.
      {"/opt/X Installer/kestrel", "/opt/X Installer"},
      {"/home/me/x/Contents/MacOS/kestrel", "/home/me/x/Contents/MacOS"},
      {"/home/me/X.app/MacOS/kestrel", "/home/me/X.app/MacOS"},
      {"/kestrel", "/"},
      {"kestrel", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(installer_dir_of(c.exe), c.expected) << c.exe;
  }
}

TEST(PathsTest, AppBundleDirOfAPlainExecutableIsItsFolder) {
  TempDir dir;
  const fs::path folder = dir / "Tamrisk Clipway Installer";
  fs::create_directories(folder);
  const fs::path exe = folder / "kestrel";
  // The helper is copied because its answer depends on where its own file lies, not on an argument
  // or the working directory.
  fs::copy_file(KESTREL_SYSTEM_PROBE, exe);
  fs::permissions(exe, fs::perms::owner_all);

  auto ran = run_process(std::vector<std::string>{exe.string(), "bundle-dir"});
  ASSERT_TRUE(ran) << ran.error().text();
  // The reported path has its links resolved, so the expected one is made canonical too, in case
  // the temporary folder is reached through a link.
  EXPECT_EQ(ran->out, fs::canonical(folder).string() + "\n") << ran->err;
}

TEST(PathsTest, AppBundleDirOfTheRunningExecutable) {
  TempDir dir;
  // Laid out so that four levels up from the executable is "Applications", not the temporary
  // folder itself.
  const fs::path macos = dir / "Applications/Tamrisk Clipway Installer.app/Contents/MacOS";
  fs::create_directories(macos);
  const fs::path exe = macos / "installer";
  fs::copy_file(KESTREL_SYSTEM_PROBE, exe);
  fs::permissions(exe, fs::perms::owner_all);

  auto ran = run_process(std::vector<std::string>{exe.string(), "bundle-dir"});
  ASSERT_TRUE(ran) << ran.error().text();
  // /proc/self/exe names the file with every symbolic link resolved.
  EXPECT_EQ(ran->out, (fs::canonical(dir.path()) / "Applications").string() + "\n") << ran->err;
}

}  // namespace
}  // namespace kestrel
