// The one removal function and the one way files are opened for writing, from outside: planted
// links, paths that leave the owned folder, FIFOs and devices where a file is expected.
#include "system/owned_files.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "support/test_servers.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

// Every file and link below `dir` (links by name, never followed), relative, sorted.
std::vector<std::string> tree(const fs::path& dir) {
  // The error_code forms keep a missing or unreadable folder from throwing: the loop ends and the
  // list holds what was found until then. Folders are not listed, so an empty one leaves no trace
  // in the result.
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // is_symlink has to be asked as well, because is_directory follows links and would take a link
    // to a folder for a folder, leaving it out of the list.
    if (it->is_symlink() || !it->is_directory()) {
      out.push_back(it->path().lexically_relative(dir).string());
    }
  }
  // Directory iteration has no defined order, so the list is sorted to be comparable.
  std::sort(out.begin(), out.end());
  return out;
}

// A user's folder beside the owned one, whose files must survive every case.
struct Fixture {
  // Must stay the first member: `owned` and `user` are initialised from it, and members are set up
  // in order of declaration.
  TempDir dir{"kestrel-owned"};
  fs::path owned = dir / "owned";
  fs::path user = dir / "user";
  Fixture() {
    test::write_file(user / "photo.jpg", "precious");
    test::write_file(user / "deep/notes.txt", "precious");
    test::write_file(owned / "cache/app.7z", "download");
    test::write_file(owned / "staging/unpacked/a/b", "x");
  }
  void expect_user_untouched() const {
    EXPECT_EQ(tree(user), (std::vector<std::string>{"deep/notes.txt", "photo.jpg"}));
  }
};

// Each row gets a new Fixture, so what one case plants or deletes cannot affect the next.
TEST(RemoveOwned, DeletesInsideTheOwnedFolderNeverThroughALink) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> plant;
    std::string remove;  // relative to the owned folder; "../x" leaves it
    bool ok;
    std::vector<std::string> left;  // in the owned folder afterwards
  };
  // Removing something absent succeeds, as the wanted state is already there. A link as the last
  // part of the path is removed itself; a link in the middle is refused, since moved/photo.jpg
  // would really be the user's photo. "../user/photo.jpg" begins with the owned folder as text yet
  // ends outside it, so comparing prefixes would not be enough.
  const std::vector<Case> cases = {
      {"a file", [](Fixture&) {}, "cache/app.7z", true, {"staging/unpacked/a/b"}},
      {"a folder with everything in it", [](Fixture&) {}, "staging", true, {"cache/app.7z"}},
      {"nothing there",
       [](Fixture&) {},
       "missing/x",
       true,
       {"cache/app.7z", "staging/unpacked/a/b"}},
      {"a link to the user's folder: the link goes",
       [](Fixture& f) { fs::create_directory_symlink(f.user, f.owned / "cache/link"); },
       "cache/link",
       true,
       {"cache/app.7z", "staging/unpacked/a/b"}},
      {"a link inside a folder being removed",
       [](Fixture& f) { fs::create_directory_symlink(f.user, f.owned / "staging/unpacked/l"); },
       "staging",
       true,
       {"cache/app.7z"}},
      {"a path through a link is refused",
       [](Fixture& f) { fs::create_directory_symlink(f.user, f.owned / "moved"); },
       "moved/photo.jpg",
       false,
       {"cache/app.7z", "moved", "staging/unpacked/a/b"}},
      {"the owned folder itself",
       [](Fixture&) {},
       ".",
       false,
       {"cache/app.7z", "staging/unpacked/a/b"}},
      {"a path that leaves the owned folder",
       [](Fixture&) {},
       "../user/photo.jpg",
       false,
       {"cache/app.7z", "staging/unpacked/a/b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.plant(f);
    auto removed = remove_owned(f.owned / c.remove, f.owned);
    EXPECT_EQ(removed.has_value(), c.ok) << (removed ? "" : removed.error().detail);
    EXPECT_EQ(tree(f.owned), c.left);
    f.expect_user_untouched();
  }
}

// A data folder a user moved to another disk is a link: deleting inside it works.
TEST(RemoveOwned, TheOwnedFolderMayItselfBeALink) {
  Fixture f;
  const fs::path moved = f.dir / "moved-owned";
  fs::create_directory_symlink(f.owned, moved);
  // The same link is given as the owned folder and as the start of the path, so the rule against
  // links applies below the owned folder and not to the folder itself.
  ASSERT_TRUE(remove_owned(moved / "cache", moved).has_value());
  EXPECT_EQ(tree(f.owned), std::vector<std::string>{"staging/unpacked/a/b"});
  f.expect_user_untouched();
}

// A folder mounted inside an old copy (a bind mount of the user's data, another disk) is left
// with its content, as `rm --one-file-system` leaves it; the rest of the copy goes. Runs in a
// child with a private mount namespace so that nothing outside the test sees the mounts.
TEST(RemoveOwned, NeverCrossesIntoAnotherMount) {
  Fixture f;
  test::write_file(f.owned / "old/App.app/Contents/Info.plist", "old");
  fs::create_directories(f.owned / "old/App.app/Contents/bound");
  fs::create_directories(f.owned / "old/App.app/Contents/tmp");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(77);
    }
    const fs::path contents = f.owned / "old/App.app/Contents";
    if (::mount(f.user.c_str(), (contents / "bound").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount("tmpfs", (contents / "tmp").c_str(), "tmpfs", 0, nullptr) != 0) {
      ::_exit(77);
    }
    test::write_file(contents / "tmp/scratch", "on another file system");
    const auto removed = remove_owned(f.owned / "old", f.owned);
    const bool refused =
        !removed && removed.error().detail.find("mount point") != std::string::npos;
    const bool kept = read_file(f.user / "photo.jpg") == "precious" &&
                      read_file(contents / "bound/deep/notes.txt") == "precious" &&
                      read_file(contents / "tmp/scratch") == "on another file system";
    const bool rest_gone = !fs::exists(contents / "Info.plist");
    ::_exit(refused && kept && rest_gone ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "no private mount namespace here (needs root or user namespaces)";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
  f.expect_user_untouched();
}

TEST(OpenRegularForWriting, OnlyARegularFileOrNothingIsOpened) {
  TempDir dir{"kestrel-open"};
  test::write_file(dir / "target", "keep");
  fs::create_symlink(dir / "target", dir / "link");
  // A plain open of a FIFO for writing waits until somebody reads from it. Nobody does here, so a
  // function that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  struct Case {
    std::string name;
    int flags;
    std::string error;  // empty: opens
  };
  // The rows share one folder and their order counts: "target" must become "new" before "link"
  // tries to truncate it. "target" starts as "keep", so without O_TRUNC the three written bytes
  // would leave "newp". "missing" has no O_CREAT and so gets the system's own error.
  const std::vector<Case> cases = {
      {"absent", O_CREAT, ""},
      {"target", O_TRUNC, ""},
      {"link", O_CREAT | O_TRUNC, "is a symbolic link, not a regular file"},
      {"fifo", O_CREAT, "is a FIFO, not a regular file: move it away and try again"},
      {"folder", O_CREAT, "is a folder, not a regular file"},
      {"missing", 0, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flags in the table carry no access mode, yet the write below must succeed, so opening
    // for writing is up to the function.
    auto fd = open_regular_for_writing(dir / c.name, c.flags);
    if (c.error.empty()) {
      ASSERT_TRUE(fd.has_value()) << fd.error().text();
      EXPECT_EQ(::write(*fd, "new", 3), 3);
      ::close(*fd);
      EXPECT_EQ(read_file(dir / c.name), "new");
    } else {
      ASSERT_FALSE(fd.has_value());
      EXPECT_NE(fd.error().text().find(c.error), std::string::npos) << fd.error().text();
    }
  }
  EXPECT_EQ(read_file(dir / "target"), "new") << "written as itself, not through the link";
  // Flags of 0 neither create nor truncate, so the refusal rests on the kind of file alone.
  auto device = open_regular_for_writing("/dev/null", 0);
  ASSERT_FALSE(device.has_value());
  EXPECT_NE(device.error().text().find("is a device"), std::string::npos);
  EXPECT_TRUE(is_regular_or_absent(dir / "target"));
  EXPECT_TRUE(is_regular_or_absent(dir / "none"));
  // False although the link leads to a regular file: the question is about the name itself, not
  // about what it points to.
  EXPECT_FALSE(is_regular_or_absent(dir / "link"));
  EXPECT_FALSE(is_regular_or_absent(dir / "fifo"));
}

}  // namespace
}  // namespace kestrel
