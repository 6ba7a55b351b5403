/*
 * Walks the index once and groups the needed chunks into byte ranges, extending the last range or
 * starting a new one; `needed` must have an entry for each chunk.
 */
#include "stream/plan.h"

namespace kestrel {

std::vector<FetchRange> plan_ranges(const StreamIndex& index, const std::vector<bool>& needed,
                                    std::uint64_t max_gap, std::uint64_t max_range) {
  std::vector<FetchRange> ranges;
  for (std::size_t i = 0; i < index.chunks.size(); ++i) {
    if (!needed[i]) {
      continue;
    }
    const ChunkRecord& chunk = index.chunks[i];
    const std::uint64_t chunk_end = chunk.packed_offset + chunk.packed_size;
    if (!ranges.empty()) {
      FetchRange& open = ranges.back();
      // The subtraction is unsigned, so chunks must come in rising packed order. With max_gap 100,
      // a range ending at 1000 can take a chunk at 1080 but not one at 1200; the bytes between are
      // then fetched too.
      const bool close_enough = chunk.packed_offset - open.end <= max_gap;
      const bool short_enough = chunk_end - open.begin <= max_range;
      if (close_enough && short_enough) {
        open.last = i;
        open.end = chunk_end;
        continue;
      }
    }
    ranges.push_back(FetchRange{i, i, chunk.packed_offset, chunk_end});
  }
  return ranges;
}

}  // namespace kestrel
