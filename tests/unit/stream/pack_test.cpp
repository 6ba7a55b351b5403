/*
 * Builds small bundle trees in temporary folders and checks the tar made from them and the chunked
 * stream packed from that tar. The tar is first compared with what 7z extracts and with a second
 * tree of equal content, which makes tar_of a trusted reference for the stream tests. Those open
 * the chunks at the offsets in the index, join them in index order and compare the result with
 * that tar. The last test compares chunk identities between two bundles, so it depends on the same
 * bytes being cut the same way wherever they lie.
 */
#include "stream/pack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <set>

#include "stream/canonical_tar.h"
#include "stream/chunk_codec.h"
#include "support/test_servers.h"
#include "system/process.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The generator's sequence is fixed by the C++ standard, so a size and seed give the same bytes on
// every run. That lets a test build equal files in two trees. The low eight bits of each draw are
// kept, so zero bytes and line breaks occur and the result must be handled by length, not as a C
// string.
std::string random_text(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) {
    c = static_cast<char>(gen());
  }
  return out;
}

// A small bundle with what real ones hold: nested folders, an executable, a large binary, an
// empty file and folder, a relative link (a framework's Versions/Current) and a name too long
// for the ustar field.
void make_bundle(const TempDir& dir, const std::string& app, unsigned seed) {
  dir.write(app + "/Contents/Info.plist", "<plist>demo</plist>\n");
  dir.write(app + "/Contents/MacOS/run", "#!/bin/sh\necho hi\n");
  // Set explicitly because chmod ignores the umask, and the executable bit has to be present for
  // tree_listing to report "exec" on both sides.
  fs::permissions(dir / (app + "/Contents/MacOS/run"), fs::perms(0755));
  dir.write(app + "/Contents/Resources/big.bin", random_text(700000, seed));
  dir.write(app + "/Contents/Resources/empty", "");
  fs::create_directories(dir / (app + "/Contents/Resources/nothing"));
  // A different seed, because the same one would make this file equal to the first 30000 bytes of
  // big.bin.
  dir.write(app + "/Contents/Frameworks/F.framework/Versions/A/F", random_text(30000, seed + 1));
  fs::create_symlink("A", dir / (app + "/Contents/Frameworks/F.framework/Versions/Current"));
  // With the app named Demo.app the file's path is 28 + 120 + 1 + 124 = 273 characters. Its last
  // part alone exceeds the 100 bytes of the ustar name field, so splitting off a prefix cannot
  // help either.
  const std::string deep(120, 'd');
  dir.write(app + "/Contents/Resources/" + deep + "/" + deep + ".txt", "deep\n");
}

class CollectingSink final : public TarSink {
 public:
  void member() override {}
  void content(std::uint64_t) override {}
  Result<void> write(std::span<const std::uint8_t> bytes) override {
    // The span does not own its bytes, so they are copied before the call returns.
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return {};
  }
  std::vector<std::uint8_t> bytes_;
};

std::vector<std::uint8_t> tar_of(const fs::path& root, const std::string& entry) {
  CollectingSink sink;
  const auto written = write_canonical_tar(root, {entry}, sink);
  // A gtest ASSERT needs a function returning void, so this is an EXPECT: after a failure the
  // caller still gets whatever bytes arrived before it.
  EXPECT_TRUE(written) << (written ? "" : written.error().detail);
  return sink.bytes_;
}

// Maps each path relative to the root to its type, owner-executable bit and content digest. Times,
// owners and the other mode bits are left out, so two trees compare equal when these alone differ.
std::map<std::string, std::string> tree_listing(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto rel = e.path().lexically_relative(root).generic_string();
    // Looks at the link itself. With a plain status call Versions/Current would be listed as the
    // folder it points to, and a link unpacked as a real folder would go unnoticed.
    const auto status = fs::symlink_status(e.path());
    if (fs::is_symlink(status)) {
      out[rel] = "link " + fs::read_symlink(e.path()).string();
    } else if (fs::is_directory(status)) {
      out[rel] = "dir";
    } else {
      const bool exec = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
      const std::string body = test::read_file(e.path());
      const auto digest =
          sha256_of(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
      out[rel] = (exec ? "exec " : "file ") + to_hex(digest);
    }
  }
  return out;
}

TEST(CanonicalTar, TheRealArchiveToolUnpacksItAsTheTree) {
  TempDir src;
  make_bundle(src, "Demo.app", 1);
  const auto tar = tar_of(src.path(), "Demo.app");
  // Tar is made of 512-byte blocks, with contents padded to fill the last one: the 5 bytes of
  // "deep\n" take a block with 507 bytes of padding.
  ASSERT_EQ(tar.size() % 512, 0U);
  TempDir out;
  test::write_file(out / "demo.tar", std::string(tar.begin(), tar.end()));
  // -y answers prompts so the run cannot wait for input, and -ttar names the format instead of
  // leaving it to detection. The output goes to a subfolder so that demo.tar stays out of the
  // listing compared below.
  const std::vector<std::string> argv = {"7z",
                                         "x",
                                         "-y",
                                         "-snld20",
                                         "-ttar",
                                         "-o" + (out / "x").string(),
                                         (out / "demo.tar").string()};
  const auto ran = run_process(argv);
  ASSERT_TRUE(ran);
  ASSERT_EQ(ran->exit_code, 0) << ran->out << ran->err;
  EXPECT_EQ(tree_listing(out / "x"), tree_listing(src.path()));
}

TEST(CanonicalTar, DoesNotDependOnTimesOwnersOrOrderOfCreation) {
  TempDir a;
  TempDir b;
  make_bundle(a, "Demo.app", 5);
  // The same content created in another order, with other times and stricter modes.
  b.write(
      "Demo.app/Contents/Resources/" + std::string(120, 'd') + "/" + std::string(120, 'd') + ".txt",
      "deep\n");
  // Seed 6 is what make_bundle(a, ..., 5) uses for this file, seed + 1; the two have to be kept in
  // step.
  b.write("Demo.app/Contents/Frameworks/F.framework/Versions/A/F", random_text(30000, 6));
  fs::create_symlink("A", b / "Demo.app/Contents/Frameworks/F.framework/Versions/Current");
  fs::create_directories(b / "Demo.app/Contents/Resources/nothing");
  b.write("Demo.app/Contents/Resources/empty", "");
  b.write("Demo.app/Contents/Resources/big.bin", random_text(700000, 5));
  b.write("Demo.app/Contents/MacOS/run", "#!/bin/sh\necho hi\n");
  // Differs from the 0755 in the first tree but keeps the owner's executable bit, the part of the
  // mode that must survive.
  fs::permissions(b / "Demo.app/Contents/MacOS/run", fs::perms(0700));
  b.write("Demo.app/Contents/Info.plist", "<plist>demo</plist>\n");
  fs::permissions(b / "Demo.app/Contents/Info.plist", fs::perms(0600));
  fs::last_write_time(b / "Demo.app/Contents/Info.plist",
                      fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  EXPECT_EQ(tar_of(a.path(), "Demo.app"), tar_of(b.path(), "Demo.app"));
}

TEST(CanonicalTar, RefusesWhatABundleCannotHold) {
  TempDir dir;
  dir.write("Demo.app/Contents/Info.plist", "x");
  ASSERT_EQ(::mkfifo((dir / "Demo.app/Contents/pipe").c_str(), 0644), 0);
  CollectingSink sink;
  const auto written = write_canonical_tar(dir.path(), {"Demo.app"}, sink);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, ErrorKind::archive);
  // The message has to name the entry at fault. What reached the sink before the refusal is not
  // checked.
  EXPECT_NE(written.error().detail.find("pipe"), std::string::npos);
}

// The index must be the one produced with this file, since its offsets and sizes are used as
// given.
Result<std::vector<std::uint8_t>> unpack_stream(const fs::path& stream_file,
                                                const StreamIndex& index) {
  const std::string packed = test::read_file(stream_file);
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < index.chunks.size(); ++i) {
    const auto& c = index.chunks[i];
    const auto* at = reinterpret_cast<const std::uint8_t*>(packed.data()) + c.packed_offset;
    const auto bytes = KESTREL_TRY(open_chunk(c, i, std::span(at, c.packed_size)));
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

TEST(PackStream, ItsChunksUnpackToTheCanonicalTarWhateverTheThreads) {
  TempDir src;
  make_bundle(src, "Demo.app", 9);
  TempDir out;
  const auto one = pack_stream(src.path(), {"Demo.app"}, out / "one.kstream", 3, 1);
  const auto four = pack_stream(src.path(), {"Demo.app"}, out / "four.kstream", 3, 4);
  ASSERT_TRUE(one) << one.error().detail;
  ASSERT_TRUE(four);
  // Equal files mean that the order in which threads finish must not decide where a chunk is
  // placed.
  EXPECT_EQ(test::read_file(out / "one.kstream"), test::read_file(out / "four.kstream"));
  EXPECT_EQ(serialize_index(one->index), serialize_index(four->index));
  EXPECT_EQ(fs::file_size(out / "one.kstream"), one->index.packed_size);

  const auto tar = tar_of(src.path(), "Demo.app");
  const auto unpacked = unpack_stream(out / "one.kstream", one->index);
  ASSERT_TRUE(unpacked) << unpacked.error().detail;
  EXPECT_EQ(*unpacked, tar);
  // Size and hash describe the unpacked tar, whereas packed_size above is the length of the file
  // on disk.
  EXPECT_EQ(one->index.stream_size, tar.size());
  EXPECT_EQ(one->stream_hash, sha256_of(tar));
}

// A set, so a chunk that occurs twice counts once, as in the release set it is compared with.
std::set<std::string> chunk_ids(const fs::path& root, const std::string& entry) {
  std::set<std::string> ids;
  const auto scanned =
      scan_chunks(root, {entry}, [&](const Sha256& id, std::span<const std::uint8_t>) {
        ids.insert(to_hex(id));
        return Result<void>{};
      });
  EXPECT_TRUE(scanned);
  return ids;
}

// What lets an installed copy, or another product's bundle, stand in for the network: a large
// file keeps its chunks when it moves to another path inside another bundle.
TEST(PackStream, ALargeFileKeepsItsChunksUnderAnotherNameAndBundle) {
  TempDir a;
  TempDir b;
  const std::string shared = random_text(900000, 42);
  a.write("One.app/Contents/Resources/lib/shared.so", shared);
  a.write("One.app/Contents/Info.plist", "one");
  // Besides the new name, the file moves within the tar: Frameworks sorts before Info.plist,
  // Resources after it. Its chunks match only if their bounds do not depend on the position in the
  // stream.
  b.write("Other.app/Contents/Frameworks/x/renamed.so", shared);
  b.write("Other.app/Contents/Info.plist", "other");
  TempDir out;
  const auto packed = pack_stream(a.path(), {"One.app"}, out / "one.kstream", 1, 2);
  ASSERT_TRUE(packed);
  std::set<std::string> release;
  std::size_t bytes_in_release = 0;
  for (const auto& c : packed->index.chunks) {
    release.insert(to_hex(c.id));
    bytes_in_release += c.size;
  }
  std::size_t found = 0;
  const auto scanned = scan_chunks(b.path(), {"Other.app"},
                                   [&](const Sha256& id, std::span<const std::uint8_t> bytes) {
                                     if (release.count(to_hex(id)) != 0) {
                                       found += bytes.size();
                                     }
                                     return Result<void>{};
                                   });
  ASSERT_TRUE(scanned);
  // For 900000 bytes at least 899488 must be found. The file ends 416 bytes into its last block,
  // which leaves 96 bytes of padding.
  EXPECT_GE(found, shared.size() - 512);  // all but the tail's padding
  // What is not shared, such as headers and the other file, must stay below 8192 bytes. The
  // subtraction is unsigned, so a found larger than the release wraps to a huge value and fails
  // here too.
  EXPECT_LT(bytes_in_release - found, 8 * 1024U);
  // Scanning without packing must yield the identities that packing records, or files on disk
  // could not be matched against a release.
  EXPECT_EQ(chunk_ids(a.path(), "One.app"), release);
}

}  // namespace
}  // namespace kestrel
