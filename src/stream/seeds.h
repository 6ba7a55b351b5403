// Chunks the machine already holds: an installed copy of the application, another bundle of the
// same maker, a cache folder. Each seed tree is serialised the canonical way and cut as a
// release is, and the chunks whose identity the release needs are kept in a spool file until
// the unpacker takes them. A seed whose bytes differ from what the release needs simply offers
// nothing for those chunks; they come from the network instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "stream/index.h"

namespace kestrel {

struct SeedTree {
  std::filesystem::path root;
  std::vector<std::string> entries;  // names under root, as the release's stream holds them
};

class SeedSpool {
 public:
  // Reads every tree in turn and keeps the chunks of `index` that `wanted` marks and a seed
  // holds. A tree that is missing or unreadable is passed over with a log line: seeding only
  // saves bytes, it never fails an installation. Fails only when the spool cannot be written.
  static Result<std::unique_ptr<SeedSpool>> gather(const std::vector<SeedTree>& seeds,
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
  SeedSpool(std::filesystem::path file, int fd, const StreamIndex& index);

  std::filesystem::path file_;
  int fd_;
  const StreamIndex& index_;
  std::vector<std::optional<Place>> where_;
  std::uint64_t bytes_ = 0;
};

}  // namespace kestrel
