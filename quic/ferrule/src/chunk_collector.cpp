/*
 * Tracks the span that all pushed chunks cover, and once collection ends copies them into one
 * buffer at their offsets relative to the lowest one.
 */
#include "chunk_collector.h"

#include <algorithm>
#include <cstring>

namespace ferrule::detail {

bool ChunkCollector::push(proto::Chunk chunk) {
  if (chunk.bytes.empty()) return true;
  const uint64_t start = std::min(start_, chunk.offset);
  const uint64_t end = std::max(end_, chunk.offset + chunk.bytes.size());
  // Checked before anything is updated, so a refused chunk leaves the state as it was. Example
  // with limit 10: a chunk at offset 100 of 5 bytes spans 5 and is kept; one at offset 0 then
  // makes start 0 and end 105, a span of 105, and is refused.
  if (end - start > limit_) return false;
  start_ = start;
  end_ = end;
  chunks_.push_back(std::move(chunk));
  return true;
}

std::vector<uint8_t> ChunkCollector::finish() && {
  if (chunks_.empty()) return {};
  // Gaps between chunks stay zero; overlapping chunks are copied in push order, so a later one
  // overwrites an earlier one.
  std::vector<uint8_t> out(end_ - start_);
  for (const proto::Chunk& c : chunks_) {
    std::memcpy(out.data() + (c.offset - start_), c.bytes.data(), c.bytes.size());
  }
  return out;
}

}  // namespace ferrule::detail
