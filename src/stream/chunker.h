// Content-defined chunking of a release stream. A chunk ends where a rolling hash of the last
// bytes says so, never before `kMinChunk` and never after `kMaxChunk`, and wherever the caller
// forces a boundary (the start of every tar member). Because the cut points follow the content,
// a file that moved to another path, or that another bundle also holds, cuts into the same
// chunks, which is what lets a seed on disk stand in for bytes from the network.
//
// The hash table, the sizes and the mask are part of the stream format: changing any of them
// changes every chunk identity, so they change only with the format version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace kestrel {

inline constexpr std::size_t kMinChunk = std::size_t{16} * 1024;
inline constexpr std::size_t kAverageChunk = std::size_t{64} * 1024;
inline constexpr std::size_t kMaxChunk = std::size_t{256} * 1024;

// Fed bytes in any pieces, hands out whole chunks in order. One chunk is held in memory at most.
class Chunker {
 public:
  using Sink = std::function<void(std::span<const std::uint8_t> chunk)>;
  explicit Chunker(Sink sink) : sink_(std::move(sink)) {}

  void write(std::span<const std::uint8_t> bytes);
  // Ends the current chunk here (a no-op at a chunk's start): the next byte starts a new one.
  void boundary();
  // Hands out the last chunk; the chunker is empty afterwards.
  void finish() { boundary(); }

 private:
  void emit();

  Sink sink_;
  std::vector<std::uint8_t> chunk_;
  std::uint64_t hash_ = 0;
};

}  // namespace kestrel
