// The checksum of a file computed while it downloads: bytes are hashed as soon as every byte
// before them is written, straight from the part's buffer when that part is the one at the front,
// and read back from the file (still in the page cache) for what a later part wrote ahead of the
// front. So the file's checksum is ready the moment its last byte lands, and checking it costs
// nothing after the download.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/checksum.h"
#include "download/part_plan.h"

namespace kestrel {

class StreamDigest {
 public:
  // Hashes `path` as the parts of `ranges` write it, in the form `kind` calls for (None: nothing
  // is hashed). `offsets` are where each part starts this time (a resumed download); the bytes
  // before them are already in the file and are read back first.
  StreamDigest(ChecksumKind kind, std::filesystem::path path, std::vector<PartRange> ranges,
               const std::vector<std::uint64_t>& offsets);
  ~StreamDigest();
  StreamDigest(const StreamDigest&) = delete;
  StreamDigest& operator=(const StreamDigest&) = delete;

  // A part added while the download runs (a split), as part `part` starting at `start`; before it
  // writes. Nothing past ResumeJournal::kMaxParts parts: the digest then gives no result.
  void add_part(std::size_t part, std::uint64_t start);
  // Part `part` wrote `data` at `offset` (after the write succeeded). Safe from every part; only
  // the part at the front takes a lock, the others only say how far they got.
  void written(std::size_t part, std::uint64_t offset, std::string_view data);
  // The checksum once exactly `size` contiguous bytes from 0 are hashed (size 0: whatever was
  // written), in the form checksum_kind() names; none when the bytes hashed do not cover the file
  // (the caller then hashes the file itself) or a read back failed.
  std::optional<std::string> result(std::uint64_t size);

 private:
  void catch_up_locked();

  struct Context;
  std::unique_ptr<Context> ctx_;
  ChecksumKind kind_;
  std::filesystem::path path_;
  std::mutex mutex_;
  // Per part: where it starts. Sized for the most parts a download has, so parts added later
  // need no reallocation under the others' feet; `parts_` says how many are in use.
  std::vector<std::atomic<std::uint64_t>> starts_;
  std::atomic<std::size_t> parts_{0};
  // Per part: one past the last byte it wrote. A part stores it before it looks at hashed_, and
  // the front moves hashed_ before it looks at these, so bytes written just as the front reaches
  // them are either hashed by their part or read back by the front, never missed.
  std::vector<std::atomic<std::uint64_t>> reached_;
  std::atomic<std::uint64_t> hashed_{0};  // every byte before this is hashed; moved under the lock
  std::atomic<bool> failed_{false};
};

}  // namespace kestrel
