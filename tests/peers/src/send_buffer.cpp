/*
 * Keeps each write as its own chunk at an absolute offset; unsent hands ngtcp2 up to 16 vectors
 * starting at sent_, and ack drops chunks lying wholly below the highest acknowledged end.
 */
#include "send_buffer.h"

namespace vorn::peers {

void SendBuffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  chunks_.push_back({end_, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())});
  end_ += bytes.size();
}

void SendBuffer::unsent(std::vector<ngtcp2_vec>& vecs, bool* fin) const {
  vecs.clear();
  constexpr size_t kMaxVecs = 16;
  std::uint64_t covered = sent_;
  for (const Chunk& c : chunks_) {
    if (vecs.size() == kMaxVecs) break;
    std::uint64_t chunk_end = c.offset + c.bytes.size();
    if (chunk_end <= covered) continue;
    // Example: a chunk at offset 10 of 8 bytes with 14 already sent gives skip 4 and a 4-byte
    // vector; every later chunk starts exactly at covered, so its skip is 0.
    std::uint64_t skip = covered - c.offset;
    auto* base = reinterpret_cast<std::uint8_t*>(const_cast<char*>(c.bytes.data())) + skip;
    vecs.push_back({base, static_cast<size_t>(c.bytes.size() - skip)});
    covered = chunk_end;
  }
  *fin = fin_ && !fin_sent_ && covered == end_;
}

void SendBuffer::mark_sent(std::uint64_t n, bool fin) {
  sent_ += n;
  if (fin && sent_ == end_) fin_sent_ = true;
}

void SendBuffer::ack(std::uint64_t offset, std::uint64_t length) {
  if (offset + length > acked_) acked_ = offset + length;
  while (!chunks_.empty() && chunks_.front().offset + chunks_.front().bytes.size() <= acked_) {
    chunks_.pop_front();
  }
}

}  // namespace vorn::peers
