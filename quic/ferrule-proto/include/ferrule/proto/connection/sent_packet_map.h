// The sent packets of one packet-number space that are neither acknowledged nor lost, by
// packet number. Numbers are sent in increasing order, so the records live in one ring of
// slots sorted by number: sending appends, a lookup is a binary search, and removing a record
// only marks its slot, the slots at the front being dropped as they come free. A sender that
// tracks a record per datagram so makes no allocation per packet (a tree node each before)
// and walks no tree on each ACK.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

#include "ferrule/proto/connection/sent_packet.h"

namespace ferrule::proto {

class SentPacketMap {
  struct Slot {
    std::pair<uint64_t, SentPacket> kv;
    bool live = false;
  };

 public:
  using value_type = std::pair<uint64_t, SentPacket>;

  // Visits live records in increasing packet number. A position is absolute (it survives
  // slots dropped at the front), so removing one record leaves the others' iterators valid.
  template <bool kConst>
  class Iter {
    using Map = std::conditional_t<kConst, const SentPacketMap, SentPacketMap>;

   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = SentPacketMap::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<kConst, const value_type&, value_type&>;
    using pointer = std::conditional_t<kConst, const value_type*, value_type*>;

    Iter() = default;
    Iter(Map* map, uint64_t pos) : map_(map), pos_(pos) {}
    operator Iter<true>() const { return Iter<true>(map_, pos_); }  // NOLINT: as a map's iterator

    reference operator*() const { return map_->slot(pos_).kv; }
    pointer operator->() const { return &map_->slot(pos_).kv; }
    Iter& operator++() {
      pos_ = map_->next_live(pos_ + 1);
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.pos_ == b.pos_; }

   private:
    friend class SentPacketMap;
    Map* map_ = nullptr;
    uint64_t pos_ = 0;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  iterator begin() { return {this, next_live(head_)}; }
  iterator end() { return {this, head_ + count_}; }
  const_iterator begin() const { return {this, next_live(head_)}; }
  const_iterator end() const { return {this, head_ + count_}; }

  bool empty() const { return live_ == 0; }
  size_t size() const { return live_; }

  // `pn` must be above every number stored since the map was last empty (numbers are sent
  // in order); a lower one is not stored and false is returned.
  bool emplace(uint64_t pn, SentPacket packet);

  iterator find(uint64_t pn);
  const_iterator find(uint64_t pn) const;
  bool contains(uint64_t pn) const { return find(pn) != end(); }
  // The record of `pn`, which must be held (std::out_of_range otherwise).
  const SentPacket& at(uint64_t pn) const;
  // The first live record numbered at least / above `pn`.
  iterator lower_bound(uint64_t pn) { return {this, next_live(first_at_least(pn))}; }
  iterator upper_bound(uint64_t pn) { return pn == UINT64_MAX ? end() : lower_bound(pn + 1); }

  // Removes the record; the iterator to the next live one.
  iterator erase(iterator it);
  void clear();

 private:
  Slot& slot(uint64_t pos) { return ring_[(start_ + (pos - head_)) & (ring_.size() - 1)]; }
  const Slot& slot(uint64_t pos) const { return ring_[(start_ + (pos - head_)) & (ring_.size() - 1)]; }
  // The first position at or after `pos` that holds a live record, else end.
  uint64_t next_live(uint64_t pos) const;
  // The first position whose number is at least `pn` (live or not), else end.
  uint64_t first_at_least(uint64_t pn) const;
  void grow();

  std::vector<Slot> ring_;  // a power of two slots once any was used
  size_t start_ = 0;        // the ring index of position head_
  uint64_t head_ = 0;       // the position of the first slot in use
  size_t count_ = 0;        // slots in use, from head_; the first is live
  size_t live_ = 0;
};

}  // namespace ferrule::proto
