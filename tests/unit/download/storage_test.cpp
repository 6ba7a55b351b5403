/*
 * Exercises FileStorage on real files in a temporary directory: creating, refusing links, writing
 * at offsets and writing from several threads. The tests write through the shared handle, drop it,
 * and then read the file back by path to compare its bytes.
 */
#include "download/storage.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/test_servers.h"

namespace kestrel {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

TEST(FileStorage, CreateTruncatesAnEarlierFile) {
  TempDir dir;
  const auto path = dir.path() / "part.7z";
  write_file(path, std::string(5000, 'x'));
  auto file = FileStorage::create(path);
  ASSERT_TRUE(file) << file.error().text();
  ASSERT_TRUE((*file)->write_at(0, "abc"));
  // Resets the handle inside the result, so the file is read back after the test has let go of it.
  file->reset();
  EXPECT_EQ(read_file(path), "abc");
}

// A link planted where the download lands: the link is replaced and its target keeps its bytes;
// a partial file that is a link is not written through either.
TEST(FileStorage, PlantedLinksAreNeverWrittenThrough) {
  TempDir dir;
  const auto target = dir.path() / "precious.txt";
  write_file(target, "precious");
  const auto path = dir.path() / "app.7z";
  std::filesystem::create_symlink(target, path);
  // Has to run before create(), which replaces the link with a regular file and would leave
  // nothing to refuse.
  EXPECT_FALSE(FileStorage::open_existing(path));
  auto file = FileStorage::create(path);
  ASSERT_TRUE(file) << file.error().text();
  ASSERT_TRUE((*file)->write_at(0, "download"));
  file->reset();
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(read_file(path), "download");
  EXPECT_EQ(read_file(target), "precious");
}

TEST(FileStorage, CreateFailsInAMissingFolder) {
  TempDir dir;
  auto file = FileStorage::create(dir.path() / "missing" / "x");
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().text().find("missing"), std::string::npos);
}

TEST(FileStorage, WritesBeyondTheEndLeaveAHoleOfZeros) {
  TempDir dir;
  const auto path = dir.path() / "f";
  auto file = FileStorage::create(path);
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->write_at(4, "tail"));
  file->reset();
  // The explicit length 8 keeps the leading zero bytes; built from the literal alone, the string
  // would end at the first of them and be empty.
  EXPECT_EQ(read_file(path), std::string("\0\0\0\0tail", 8));
}

// Four writers interleave small chunks into their own quarter of one file, as parts do.
TEST(FileStorage, ConcurrentWritersNeedNoLock) {
  TempDir dir;
  const auto path = dir.path() / "f";
  auto created = FileStorage::create(path);
  ASSERT_TRUE(created);
  auto file = *created;
  static constexpr std::size_t kQuarter = 256 * 1024;
  static constexpr std::size_t kChunk = 1000;
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    // The handle is captured by value, so each thread holds its own share of the one storage
    // object.
    writers.emplace_back([file, w] {
      const std::string chunk(kChunk, static_cast<char>('a' + w));
      for (std::size_t pos = 0; pos < kQuarter; pos += kChunk) {
        // 262144 is not a multiple of 1000, so the last chunk is cut to 144 bytes. A full chunk
        // there would run into the next writer's quarter.
        const std::size_t n = std::min(kChunk, kQuarter - pos);
        ASSERT_TRUE(file->write_at(w * kQuarter + pos, std::string_view(chunk).substr(0, n)));
      }
    });
  }
  for (auto& t : writers) {
    t.join();
  }
  // Both the copy and the handle inside the result must go before the file is read back.
  file.reset();
  created->reset();
  std::string expected;
  for (int w = 0; w < 4; ++w) {
    expected.append(kQuarter, static_cast<char>('a' + w));
  }
  EXPECT_EQ(read_file(path), expected);
}

}  // namespace
}  // namespace kestrel
