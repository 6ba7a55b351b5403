// The seed spool: which chunks of a release it takes from what is on disk. A seed stream (the
// chunked files of an older release kept in a cache folder) gives only chunks that open to an
// identity the release needs, whatever its own index claims; a seed that is a link, is cut short
// or has no readable index gives nothing; and no seed is ever changed by being read.
#include "stream/seeds.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "stream/canonical_tar.h"
#include "stream/pack.h"
#include "support/test_servers.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::string random_text(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) {
    c = static_cast<char>(gen() % 64 + 32);
  }
  return out;
}

void write_bundle(const fs::path& root, int files, const std::map<int, unsigned>& changed = {}) {
  for (int i = 0; i < files; ++i) {
    const unsigned seed = changed.count(i) != 0 ? changed.at(i) : static_cast<unsigned>(i + 1);
    test::write_file(root / "App.app/Contents/Frameworks" / fmt::format("lib{}.so", i),
                     random_text(50000 + 3000 * static_cast<std::size_t>(i), seed));
  }
}

std::map<std::string, std::string> contents(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto rel = e.path().lexically_relative(root).generic_string();
    out[rel] = fs::is_symlink(e.symlink_status()) ? "-> " + fs::read_symlink(e.path()).string()
               : e.is_regular_file()              ? test::read_file(e.path())
                                                  : "dir";
  }
  return out;
}

// An older release (v1) packed into a cache folder as `kestrel-feed make --chunked` leaves it,
// and the release being installed (v2): the same bundle with three files changed.
class SeedSpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_bundle(dir_ / "v1", 24);
    write_bundle(dir_ / "v2", 24, {{2, 902}, {9, 909}, {17, 917}});
    auto old_release = pack_stream(dir_ / "v1", {"App.app"}, stream_, 3, 2);
    ASSERT_TRUE(old_release);
    old_ = old_release->index;
    const auto index_bytes = serialize_index(old_);
    test::write_file(index_, std::string(index_bytes.begin(), index_bytes.end()));
    auto release = pack_stream(dir_ / "v2", {"App.app"}, dir_ / "v2.kstream", 3, 2);
    ASSERT_TRUE(release) << release.error().detail;
    release_ = release->index;
    for (const auto& c : old_.chunks) {
      old_ids_.insert(c.id);
    }
    fs::create_directories(dir_ / "spool");
  }

  // The chunks of the release the spool holds after reading `seeds`.
  std::set<std::size_t> gathered(const std::vector<Seed>& seeds) {
    auto spool = SeedSpool::gather(seeds, release_, std::vector<bool>(release_.chunks.size(), true),
                                   dir_ / "spool/seeds");
    EXPECT_TRUE(spool);
    std::set<std::size_t> out;
    for (std::size_t i = 0; spool && i < release_.chunks.size(); ++i) {
      if ((*spool)->has(i)) {
        out.insert(i);
        // What it holds is what the release needs, byte for byte.
        EXPECT_TRUE((*spool)->take(i).has_value()) << i;
      }
    }
    return out;
  }

  // The chunks of the release whose identity is among `ids`.
  std::set<std::size_t> release_chunks_in(const std::set<Sha256>& ids) const {
    std::set<std::size_t> out;
    for (std::size_t i = 0; i < release_.chunks.size(); ++i) {
      if (ids.count(release_.chunks[i].id) != 0) {
        out.insert(i);
      }
    }
    return out;
  }

  void rewrite_index(const std::function<void(StreamIndex&)>& change) {
    StreamIndex index = old_;
    change(index);
    const auto bytes = serialize_index(index);
    test::write_file(index_, std::string(bytes.begin(), bytes.end()));
  }

  TempDir dir_{"kestrel-seed-spool"};
  fs::path cache_ = [this] {
    fs::create_directories(dir_ / "cache");
    return dir_ / "cache";
  }();
  fs::path stream_ = cache_ / "App-1.0.kstream";
  fs::path index_ = cache_ / "App-1.0.kindex";
  StreamIndex old_;
  StreamIndex release_;
  std::set<Sha256> old_ids_;
};

TEST_F(SeedSpoolTest, AStreamInTheCacheGivesOnlyChunksThatOpenToTheIdentityNeeded) {
  // A chunk of v1 that v2 still holds, to damage in the cache, and one only v2 holds.
  std::size_t shared = 0;
  while (release_chunks_in({old_.chunks[shared].id}).empty()) {
    ++shared;
  }
  const Sha256 shared_id = old_.chunks[shared].id;
  Sha256 new_id{};
  for (const auto& c : release_.chunks) {
    if (old_ids_.count(c.id) == 0) {
      new_id = c.id;
    }
  }
  std::set<Sha256> all_but_shared = old_ids_;
  all_but_shared.erase(shared_id);

  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::set<Sha256> expected;  // the identities the spool must end up with
  };
  const std::vector<Case> cases = {
      {"intact", [] {}, old_ids_},
      {"a byte flipped in one chunk",
       [&] {
         std::string body = test::read_file(stream_);
         body[old_.chunks[shared].packed_offset + 3] ^= 0x40;
         test::write_file(stream_, body);
       },
       all_but_shared},
      // The seed's index claims a chunk of its holds bytes that only the new release has: its
      // packed hash is right, what it unpacks to is not that identity, so it is not taken.
      {"an index that vouches for other bytes",
       [&] { rewrite_index([&](StreamIndex& i) { i.chunks[shared].id = new_id; }); },
       all_but_shared},
      {"a stream shorter than its index",
       [&] {
         const std::string body = test::read_file(stream_);
         test::write_file(stream_, body.substr(0, body.size() - 1));
       },
       {}},
      {"an index that is not one", [&] { test::write_file(index_, "KSTRIDX\0 nonsense"); }, {}},
      {"no index", [&] { fs::remove(index_); }, {}},
      {"a stream that is a link",
       [&] {
         fs::rename(stream_, dir_ / "elsewhere.kstream");
         fs::create_symlink(dir_ / "elsewhere.kstream", stream_);
       },
       {}},
  };
  const std::string stream_bytes = test::read_file(stream_);
  const std::string index_bytes = test::read_file(index_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache_);
    test::write_file(stream_, stream_bytes);
    test::write_file(index_, index_bytes);
    c.spoil();
    const auto before = contents(dir_.path());
    const auto taken = gathered({SeedStream{stream_, index_, "offline cache"}});
    EXPECT_EQ(taken, release_chunks_in(c.expected));
    EXPECT_EQ(contents(dir_.path()), before) << "a seed is only read";
  }
  EXPECT_LT(release_chunks_in(old_ids_).size(), release_.chunks.size());
  EXPECT_GT(release_chunks_in(old_ids_).size(), release_.chunks.size() / 2);
}

TEST_F(SeedSpoolTest, ABundleThatIsALinkIsNotReadThrough) {
  fs::create_directories(dir_ / "apps");
  fs::create_symlink(dir_ / "v1/App.app", dir_ / "apps/App.app");
  EXPECT_EQ(gathered({SeedTree{dir_ / "apps", {"App.app"}}}), std::set<std::size_t>{});
  // The same bundle where it is named gives what it holds; a missing one gives nothing.
  EXPECT_EQ(gathered({SeedTree{dir_ / "missing", {"App.app"}}, SeedTree{dir_ / "v1", {"App.app"}}}),
            release_chunks_in(old_ids_));
}

// A bundle with a file it cannot give (here a FIFO inside, which a bundle cannot hold and which
// is never opened) gives less than an intact one, and the seeds after it are still read.
TEST_F(SeedSpoolTest, ABundleThatCannotBeReadLeavesTheOtherSeedsTheirTurn) {
  write_bundle(dir_ / "broken", 24);
  fs::remove(dir_ / "broken/App.app/Contents/Frameworks/lib10.so");
  ASSERT_EQ(::mkfifo((dir_ / "broken/App.app/Contents/Frameworks/lib10.so").c_str(), 0600), 0);
  const auto alone = gathered({SeedTree{dir_ / "broken", {"App.app"}}});
  EXPECT_LT(alone.size(), release_chunks_in(old_ids_).size());
  EXPECT_EQ(gathered({SeedTree{dir_ / "broken", {"App.app"}}, SeedTree{dir_ / "v1", {"App.app"}}}),
            release_chunks_in(old_ids_));
}

// Seeds are read in order and only for what is still missing: a stream that holds everything
// leaves the bundles after it unread, and what it lacks comes from the next seed.
TEST_F(SeedSpoolTest, LaterSeedsFillWhatEarlierOnesLack) {
  std::set<Sha256> all;
  for (const auto& c : release_.chunks) {
    all.insert(c.id);
  }
  const auto taken = gathered({SeedStream{stream_, index_}, SeedTree{dir_ / "v2", {"App.app"}}});
  EXPECT_EQ(taken, release_chunks_in(all));
}

// Runs `body` in a child process that reads files as an ordinary user does: without root's
// power to read past file permissions, so that a file of mode 000 cannot be opened. What `body`
// returns comes back as text; nothing when the child did not end normally.
std::optional<std::string> as_ordinary_reader(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) {
    return std::nullopt;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    if (::syscall(SYS_capget, &header, caps) != 0) {
      ::_exit(3);
    }
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
      caps[cap / 32].effective &= ~(1U << (cap % 32));
    }
    if (::syscall(SYS_capset, &header, caps) != 0) {
      ::_exit(3);
    }
    const std::string out = body();
    const bool sent = ::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    ::_exit(sent ? 0 : 4);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n = 0; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return out;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// A bundle on disk whose middle holds what it cannot give: a FIFO, a socket, a file this user may
// not read and a folder it may not list. The seed scan leaves out those (telling the log once
// for each) and still reads the files after them, which seed every chunk they hold; packing a
// release of the same tree is still refused.
TEST_F(SeedSpoolTest, WhatABundleCannotGiveCostsOnlyItsOwnChunks) {
  const fs::path broken = dir_ / "broken";
  const fs::path frameworks = broken / "App.app/Contents/Frameworks";
  write_bundle(broken, 24);
  // In tar order (names sorted byte by byte) lib10 and lib11 come after lib0 and lib1 and before
  // everything else; the locked folder sits between lib11 and lib12.
  fs::remove(frameworks / "lib10.so");
  ASSERT_EQ(::mkfifo((frameworks / "lib10.so").c_str(), 0600), 0);
  fs::permissions(frameworks / "lib11.so", fs::perms::none);
  test::write_file(frameworks / "lib11x/hidden.so", random_text(40000, 77));
  fs::permissions(frameworks / "lib11x", fs::perms::none);
  const fs::path socket_path = frameworks / "lib11y";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // What the files after them hold: the same files alone in a bundle of their own.
  const fs::path later = dir_ / "later";
  write_bundle(later, 24);
  for (const char* gone : {"lib0.so", "lib1.so", "lib10.so", "lib11.so"}) {
    fs::remove(later / "App.app/Contents/Frameworks" / gone);
  }
  const std::set<std::size_t> later_chunks = gathered({SeedTree{later, {"App.app"}}});
  ASSERT_GT(later_chunks.size(), release_chunks_in(old_ids_).size() / 2);

  const auto result = as_ordinary_reader([&] {
    std::ostringstream out;
    const int probe = ::open((frameworks / "lib11.so").c_str(), O_RDONLY | O_CLOEXEC);
    out << (probe < 0) << ' ';
    if (probe >= 0) {
      ::close(probe);
    }
    const auto packed = pack_stream(broken, {"App.app"}, dir_ / "spool/refused.kstream", 3, 1);
    out << !packed << ' ';
    const test::LogCapture log;
    for (const std::size_t chunk : gathered({SeedTree{broken, {"App.app"}, "other bundle"}})) {
      out << chunk << ',';
    }
    const std::string text = log.text();
    out << ' ' << count_of(text, "is left out") << ' ';
    for (const char* name : {"lib10.so", "lib11.so", "lib11x", "lib11y"}) {
      out << count_of(text, std::string("/Frameworks/") + name + " is left out");
    }
    return out.str();
  });
  ::close(sock);
  fs::permissions(frameworks / "lib11x", fs::perms::owner_all);  // so the folder can be removed
  ASSERT_TRUE(result);
  std::istringstream in(*result);
  bool unreadable = false;
  bool refused = false;
  std::string chunks;
  std::size_t left_out = 0;
  std::string each;
  in >> unreadable >> refused >> chunks >> left_out >> each;
  ASSERT_TRUE(unreadable) << "the child could still read a file of mode 000";
  EXPECT_TRUE(refused) << "a release holding these is packed";
  std::set<std::size_t> taken;
  std::istringstream list(chunks);
  for (std::string number; std::getline(list, number, ',');) {
    taken.insert(std::stoul(number));
  }
  for (const std::size_t chunk : later_chunks) {
    EXPECT_EQ(taken.count(chunk), 1U) << "chunk " << chunk << " of a later file was not seeded";
  }
  EXPECT_EQ(left_out, 4U);
  EXPECT_EQ(each, "1111") << "each is told of once";
}
}  // namespace
}  // namespace kestrel
