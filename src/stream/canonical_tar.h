// The canonical tar of a tree: the one byte sequence that a given set of files, links and
// folders always serialises to, whichever machine packed or installed it. Names are sorted byte
// by byte, times are 0, owners are 0 with no names, modes are what a bundle needs (0755 for
// folders and executables, 0644 for other files, 0777 for links), link targets are kept as they
// are, hard links become plain files, and nothing else of the packing machine (extended
// attributes, device numbers) is written. Names or targets longer than the ustar fields travel in
// a pax header. The release tool packs a release this way, and the installer serialises its
// installed copy the same way to find the chunks it already holds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace kestrel {

// Where the tar goes. `member` comes before each member's first header, `content` between its
// headers and its data (with the data's size), so that a chunker can cut at both.
class TarSink {
 public:
  virtual ~TarSink() = default;
  virtual void member() = 0;
  virtual void content(std::uint64_t size) = 0;
  virtual Result<void> write(std::span<const std::uint8_t> bytes) = 0;
};

// Told of a member left out of the tar (its path and why), once for each.
using SkippedMember = std::function<void(const std::filesystem::path&, const std::string& why)>;

// Serialises `entries` (names relative to `root`, each a file, link or folder tree) in canonical
// order, then the two zero blocks that end a tar. Without `skipped` (a release being packed or
// checked), fails with kind `archive` on a member that a bundle cannot hold (a device, a socket,
// a FIFO) and with the I/O error when a member cannot be listed, opened or read. With `skipped`
// (a tree read only for the chunks it may hold), such a member is left out as if it were absent,
// and so are the contents of a folder that cannot be listed, before any byte of it is written;
// the rest of the tree is still serialised. A read that fails once a member's bytes have begun
// still fails the tar.
Result<void> write_canonical_tar(const std::filesystem::path& root,
                                 const std::vector<std::string>& entries, TarSink& sink,
                                 const SkippedMember& skipped = {});

}  // namespace kestrel
