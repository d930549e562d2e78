/*
 * Orders CRYPTO data arriving at any offset. insert keeps only bytes that are neither read nor
 * held, as non-overlapping chunks keyed by offset. read returns one chunk at a time, once one
 * starts exactly at the read position.
 */
#include "ferrule/proto/connection/crypto_reassembler.h"

#include <algorithm>

namespace ferrule::proto {

void CryptoReassembler::insert(uint64_t offset, Bytes data) {
  uint64_t start = std::max(offset, read_);
  const uint64_t end = offset + data.size();
  // Fill only the gaps between chunks already held.
  auto it = chunks_.upper_bound(start);
  if (it != chunks_.begin()) {
    auto prev = std::prev(it);
    start = std::max(start, prev->first + prev->second.size());
  }
  // Holding [10,20), inserting 20 bytes at offset 5 stores [5,10) and [20,25).
  while (start < end) {
    const uint64_t gap_end = it == chunks_.end() ? end : std::min(end, it->first);
    if (start < gap_end) {
      chunks_.emplace(start, data.slice(start - offset, gap_end - offset));
    }
    if (it == chunks_.end()) break;
    start = std::max(start, it->first + it->second.size());
    ++it;
  }
}

std::optional<Bytes> CryptoReassembler::read() {
  auto it = chunks_.begin();
  if (it == chunks_.end() || it->first != read_) return std::nullopt;
  Bytes b = std::move(it->second);
  chunks_.erase(it);
  read_ += b.size();
  return b;
}

}  // namespace ferrule::proto
