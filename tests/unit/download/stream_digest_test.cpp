// The checksum taken while parts write a file must be the checksum of the file, whatever order the
// parts write in, wherever a resumed download starts, and none when the writes leave a gap.
#include "download/stream_digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download/part_plan.h"
#include "support/test_servers.h"

namespace kestrel {
namespace {

struct Write {
  std::size_t part;
  std::uint64_t offset;
  std::uint64_t size;
};

TEST(StreamDigest, MatchesTheFileWhateverOrderThePartsWriteIn) {
  const std::string content = test::pattern_bytes(4000);
  const std::vector<PartRange> ranges = {{0, 999}, {1000, 2999}, {3000, 3999}};
  struct Case {
    const char* name;
    std::vector<std::uint64_t> starts;  // where each part starts this time
    std::vector<Write> writes;          // in the order they happen
    bool whole;                         // the writes (with what was there) cover the file
  };
  const std::vector<Case> cases = {
      {"in order", {0, 1000, 3000}, {{0, 0, 1000}, {1, 1000, 2000}, {2, 3000, 1000}}, true},
      {"later parts first",
       {0, 1000, 3000},
       {{2, 3000, 600},
        {1, 1000, 500},
        {2, 3600, 400},
        {1, 1500, 1500},
        {0, 0, 400},
        {0, 400, 600}},
       true},
      {"interleaved",
       {0, 1000, 3000},
       {{0, 0, 300}, {1, 1000, 300}, {0, 300, 700}, {2, 3000, 1000}, {1, 1300, 1700}},
       true},
      // The bytes before the starts are in the file from an earlier run and are read back.
      {"resumed", {700, 2500, 3000}, {{2, 3000, 1000}, {0, 700, 300}, {1, 2500, 500}}, true},
      // A server that ignores Range gives the first part the whole file.
      {"whole file to the first part", {0, 1000, 3000}, {{0, 0, 2500}, {0, 2500, 1500}}, true},
      {"a gap in the middle part",
       {0, 1000, 3000},
       {{0, 0, 1000}, {1, 1000, 1500}, {2, 3000, 1000}},
       false},
  };
  const std::string expected_md5 = [&] {
    test::TempDir dir("kestrel-digest");
    test::write_file(dir / "f", content);
    return compute_checksum(dir / "f", "0123456789abcdef0123456789abcdef");
  }();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (ChecksumKind kind : {ChecksumKind::Md5Hex, ChecksumKind::Sha512Base64}) {
      test::TempDir dir("kestrel-digest");
      const auto path = dir / "f";
      // What the file holds before this run: the bytes before each start.
      std::string before(content.size(), '\0');
      for (std::size_t i = 0; i < ranges.size(); ++i) {
        before.replace(ranges[i].start, c.starts[i] - ranges[i].start,
                       content.substr(ranges[i].start, c.starts[i] - ranges[i].start));
      }
      test::write_file(path, before);
      StreamDigest digest(kind, path, ranges, c.starts);
      std::string on_disk = before;
      for (const auto& w : c.writes) {
        const std::string data = content.substr(w.offset, w.size);
        on_disk.replace(w.offset, w.size, data);
        test::write_file(path, on_disk);
        digest.written(w.part, w.offset, data);
      }
      const auto sum = digest.result(content.size());
      if (!c.whole) {
        EXPECT_EQ(sum, std::nullopt);
        continue;
      }
      ASSERT_TRUE(sum);
      const std::string want = kind == ChecksumKind::Md5Hex
                                   ? expected_md5
                                   : compute_checksum(path, std::string(88, 'x'));
      EXPECT_EQ(*sum, want);
      EXPECT_EQ(test::read_file(path), content);
    }
  }
}

TEST(StreamDigest, NothingExpectedMeansNoChecksum) {
  test::TempDir dir("kestrel-digest");
  test::write_file(dir / "f", "abc");
  StreamDigest digest(ChecksumKind::None, dir / "f", {{0, 2}}, {0});
  digest.written(0, 0, "abc");
  EXPECT_EQ(digest.result(3), std::nullopt);
}

}  // namespace
}  // namespace kestrel
