// Chunks the machine already holds: an installed copy of the application, another bundle of the
// same maker, an administrator's cache folder. A seed tree is serialised the canonical way and
// cut as a release is; a seed stream (the chunked files of some release kept on disk) is read
// chunk by chunk through its own index. The chunks whose identity the release needs are kept in
// a spool file until the unpacker takes them. A seed whose bytes differ from what the release
// needs simply offers nothing for those chunks; they come from the network instead.
//
// Seeds are only ever read. A seed that is itself a link is not read through (a bundle or a
// cache file elsewhere than where it is named is not what was named), and a tree's own links
// are serialised as links, never followed. An entry of a tree that cannot be read (a FIFO, a
// socket, a file or folder this user may not read) is left out with a log line and the rest of
// the tree is still read: it costs only its own chunks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"
#include "stream/index.h"

namespace kestrel {

struct SeedTree {
  std::filesystem::path root;
  std::vector<std::string> entries;  // names under root, as the release's stream holds them
  std::string what = "seed";         // what the log calls it: "installed copy", "offline cache"...
};

// A stream file and its index, neither vouched for by this release's feed: a chunk of it stands
// in only when its packed bytes match its own record and unpack to an identity the release needs.
struct SeedStream {
  std::filesystem::path stream;
  std::filesystem::path index;
  std::string what = "seed";
};

using Seed = std::variant<SeedTree, SeedStream>;

// The largest index a seed stream may have: 72 bytes a chunk index about 200 GiB of stream.
inline constexpr std::uint64_t kMaxSeedIndexBytes = std::uint64_t{64} * 1024 * 1024;

class SeedSpool {
 public:
  // Reads every seed in turn (until nothing is left to find) and keeps the chunks of `index`
  // that `wanted` marks and a seed holds. Each seed read gets a log line saying what it gave. A
  // seed that is missing, a link or unreadable is passed over with a log line: seeding only
  // saves bytes, it never fails an installation. Fails only when the spool cannot be written.
  static Result<std::unique_ptr<SeedSpool>> gather(const std::vector<Seed>& seeds,
                                                   const StreamIndex& index,
                                                   const std::vector<bool>& wanted,
                                                   const std::filesystem::path& spool_file);
  ~SeedSpool();
  SeedSpool(const SeedSpool&) = delete;
  SeedSpool& operator=(const SeedSpool&) = delete;

  bool has(std::size_t chunk) const { return where_[chunk].has_value(); }
  std::uint64_t bytes() const { return bytes_; }

  // The chunk's uncompressed bytes, checked against its identity again; nothing when the spool
  // no longer holds them intact (the caller fetches the chunk instead).
  std::optional<std::vector<std::uint8_t>> take(std::size_t chunk) const;

 private:
  struct Place {
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
  };
  class Gathering;
  SeedSpool(std::filesystem::path file, int fd, const StreamIndex& index);

  std::filesystem::path file_;
  int fd_;
  const StreamIndex& index_;
  std::vector<std::optional<Place>> where_;
  std::uint64_t bytes_ = 0;
};

}  // namespace kestrel
