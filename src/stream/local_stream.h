// The stream's bytes as they land, kept for a later run: the packed chunks at their own offsets
// in a local copy of the stream file, and a log of the chunks verified so far. A run killed at
// any moment loses at most the chunks that were still arriving; the next one checks each logged
// chunk against the index again before it trusts it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/error.h"
#include "stream/index.h"

namespace kestrel {

class LocalStream {
 public:
  // Opens the local copy in the folder `dir` ("stream", and its log "landed"; the folder is made
  // when missing) for the stream whose whole hash is `stream_hash`, or starts both afresh: a log
  // of another stream, or files that are links or not our own (another name of the same inode),
  // are replaced, never written through.
  static Result<std::unique_ptr<LocalStream>> open(const std::filesystem::path& dir,
                                                   const Sha256& stream_hash,
                                                   const StreamIndex& index);
  ~LocalStream();
  LocalStream(const LocalStream&) = delete;
  LocalStream& operator=(const LocalStream&) = delete;

  // Chunks already here and verified (from an earlier run or this one).
  bool landed(std::size_t chunk) const;
  std::uint64_t landed_bytes() const;

  // Safe from several threads at once.
  Result<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  Result<std::vector<std::uint8_t>> read_packed(const ChunkRecord& chunk) const;
  // Records a chunk whose packed bytes are written and match the index.
  Result<void> mark_landed(std::size_t chunk);

  // The folder goes once the stream has been unpacked and committed.
  void remove();

  // The folder's file names.
  static constexpr const char* kStreamFile = "stream";
  static constexpr const char* kLogFile = "landed";

 private:
  LocalStream(std::filesystem::path dir, int data_fd, int log_fd, const StreamIndex& index);
  Result<void> replay_log(const Sha256& stream_hash);

  std::filesystem::path dir_;
  std::filesystem::path file_;
  std::filesystem::path log_path_;
  int data_fd_;
  int log_fd_;
  const StreamIndex& index_;
  mutable std::mutex mutex_;
  std::vector<bool> landed_;
};

}  // namespace kestrel
