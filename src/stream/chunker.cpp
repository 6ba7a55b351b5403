#include "stream/chunker.h"

#include <array>

namespace kestrel {
namespace {

// SplitMix64 from a fixed seed: a table anyone can regenerate, and the same on every machine.
constexpr std::array<std::uint64_t, 256> make_gear_table() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0x6b65737472656c31ULL;  // "kestrel1"
  for (auto& entry : table) {
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    entry = z ^ (z >> 31);
  }
  return table;
}

constexpr std::array<std::uint64_t, 256> kGear = make_gear_table();

// 16 high bits of the gear hash: one cut in 64 KiB on average once past the minimum. High bits
// are used because they mix the most recent 64 bytes, the low ones only the last few.
constexpr std::uint64_t kCutMask = 0xffffULL << 48;

}  // namespace

void Chunker::write(std::span<const std::uint8_t> bytes) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    hash_ = (hash_ << 1) + kGear[bytes[i]];
    const std::size_t length = chunk_.size() + (i - start) + 1;
    if (length < kMinChunk) {
      continue;
    }
    if ((hash_ & kCutMask) == 0 || length >= kMaxChunk) {
      chunk_.insert(chunk_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(start),
                    bytes.begin() + static_cast<std::ptrdiff_t>(i + 1));
      start = i + 1;
      emit();
    }
  }
  chunk_.insert(chunk_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end());
}

void Chunker::boundary() {
  if (!chunk_.empty()) {
    emit();
  }
}

void Chunker::emit() {
  sink_(chunk_);
  chunk_.clear();
  hash_ = 0;
}

}  // namespace kestrel
