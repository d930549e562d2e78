#include "ferrule/proto/connection/sent_packet_map.h"

#include <stdexcept>

namespace ferrule::proto {

bool SentPacketMap::emplace(uint64_t pn, SentPacket packet) {
  if (count_ > 0 && pn <= slot(head_ + count_ - 1).kv.first) return false;
  if (count_ == ring_.size()) grow();
  Slot& s = slot(head_ + count_);
  s.kv.first = pn;
  s.kv.second = std::move(packet);
  s.live = true;
  ++count_;
  ++live_;
  return true;
}

void SentPacketMap::grow() {
  const size_t size = ring_.empty() ? 64 : ring_.size() * 2;
  std::vector<Slot> bigger(size);
  for (size_t i = 0; i < count_; ++i) bigger[i] = std::move(slot(head_ + i));
  ring_ = std::move(bigger);
  start_ = 0;
}

uint64_t SentPacketMap::next_live(uint64_t pos) const {
  const uint64_t end = head_ + count_;
  if (pos < head_) pos = head_;
  while (pos < end && !slot(pos).live) ++pos;
  return pos < end ? pos : end;
}

uint64_t SentPacketMap::first_at_least(uint64_t pn) const {
  const uint64_t end = head_ + count_;
  if (count_ == 0) return end;
  const uint64_t first = slot(head_).kv.first;
  const uint64_t last = slot(end - 1).kv.first;
  if (pn <= first) return head_;
  if (pn > last) return end;
  // Numbers increase by at least one a slot, so `pn` lies no further from either end than
  // its distance in numbers: without skipped numbers the window is the one slot, which the
  // search below reads once.
  uint64_t lo = last - pn < count_ ? end - 1 - (last - pn) : head_;
  uint64_t hi = pn - first < count_ ? head_ + (pn - first) + 1 : end;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (slot(mid).kv.first < pn) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

SentPacketMap::iterator SentPacketMap::find(uint64_t pn) {
  const uint64_t pos = first_at_least(pn);
  if (pos == head_ + count_ || slot(pos).kv.first != pn || !slot(pos).live) return end();
  return {this, pos};
}

SentPacketMap::const_iterator SentPacketMap::find(uint64_t pn) const {
  const uint64_t pos = first_at_least(pn);
  if (pos == head_ + count_ || slot(pos).kv.first != pn || !slot(pos).live) return end();
  return {this, pos};
}

const SentPacket& SentPacketMap::at(uint64_t pn) const {
  const_iterator it = find(pn);
  if (it == end()) throw std::out_of_range("SentPacketMap::at");
  return it->second;
}

SentPacketMap::iterator SentPacketMap::erase(iterator it) {
  Slot& s = slot(it.pos_);
  s.live = false;
  s.kv.second = SentPacket{};  // gives back what the record held now, not when the slot is reused
  --live_;
  // Free slots at the front are dropped; the end position stays where it is, so an end()
  // taken before the erase still ends a walk.
  while (count_ > 0 && !slot(head_).live) {
    start_ = (start_ + 1) & (ring_.size() - 1);
    ++head_;
    --count_;
  }
  return {this, next_live(it.pos_ + 1)};
}

void SentPacketMap::clear() {
  for (size_t i = 0; i < count_; ++i) {
    Slot& s = slot(head_ + i);
    s.live = false;
    s.kv.second = SentPacket{};
  }
  head_ += count_;
  start_ = ring_.empty() ? 0 : (start_ + count_) & (ring_.size() - 1);
  count_ = 0;
  live_ = 0;
}

}  // namespace ferrule::proto
