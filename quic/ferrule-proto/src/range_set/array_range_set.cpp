/*
 * Keeps a sorted set of disjoint half-open ranges, where max() returns end-1. Ranges live in a
 * fixed inline array until it fills, then move to a heap vector; no shown code moves them back.
 * insert and erase go through insert_at and erase, which handle both kinds of storage. insert
 * merges a new range with every stored range it overlaps or touches. remove_below trims from the
 * bottom, and contains and the min and max lookups rely on the sorted order.
 */
#include "ferrule/proto/range_set/array_range_set.h"

#include <algorithm>

namespace ferrule::proto {

void ArrayRangeSet::insert_at(size_t i, Range r) {
  // The first insert that would overflow the inline array copies it to the heap, and from then on
  // every operation uses heap_.
  if (!on_heap() && size_ == inline_.size()) {
    heap_.reserve(4);
    heap_.assign(inline_.begin(), inline_.end());
    on_heap_ = true;
  }
  if (on_heap()) {
    heap_.insert(heap_.begin() + static_cast<ptrdiff_t>(i), r);
  } else {
    // Shifts the tail up by one slot, from the back, to open index i.
    for (size_t k = size_; k > i; --k) inline_[k] = inline_[k - 1];
    inline_[i] = r;
  }
  ++size_;
}

void ArrayRangeSet::erase(size_t first, size_t last) {
  if (first >= last) return;
  if (on_heap()) {
    heap_.erase(heap_.begin() + static_cast<ptrdiff_t>(first),
                heap_.begin() + static_cast<ptrdiff_t>(last));
  } else {
    // Shifts the tail down over the erased slots.
    std::copy(inline_.begin() + static_cast<ptrdiff_t>(last),
              inline_.begin() + static_cast<ptrdiff_t>(size_),
              inline_.begin() + static_cast<ptrdiff_t>(first));
  }
  size_ -= last - first;
}

// Walks the ranges in order and stops at the first one that the new range overlaps, touches or
// precedes. For example, inserting [3,12) into [[0,5),[10,15)] stretches [0,5) to [0,12), absorbs
// [10,15) and leaves [[0,15)].
bool ArrayRangeSet::insert(Range r) {
  if (r.empty()) return false;
  Range* d = data();
  for (size_t i = 0; i < size_; ++i) {
    Range& cur = d[i];
    // The strict test means a range ending exactly where cur starts is not placed in front; it
    // falls through and merges.
    if (cur.start > r.end) {
      insert_at(i, r);
      return true;
    }
    bool changed = false;
    if (cur.start > r.start) {
      cur.start = r.start;
      changed = true;
    }
    // r now lies inside cur, so the result is true only if the start had to move.
    if (r.end <= cur.end) return changed;
    if (r.start <= cur.end) {
      cur.end = r.end;
      size_t j = i + 1;
      while (j < size_ && d[j].start <= cur.end) {
        cur.end = std::max(cur.end, d[j].end);
        ++j;
      }
      erase(i + 1, j);
      return true;
    }
  }
  // r starts beyond every stored range, so it is appended at the end.
  insert_at(size_, r);
  return true;
}

// Drops ranges that lie wholly below bound and trims at most one that straddles it. For example,
// [[0,5),[8,12)] with bound 10 becomes [[10,12)].
void ArrayRangeSet::remove_below(uint64_t bound) {
  Range* d = data();
  size_t drop = 0;
  for (; drop < size_; ++drop) {
    Range& cur = d[drop];
    if (cur.start >= bound) break;
    if (cur.end > bound) {
      cur.start = bound;
      break;
    }
  }
  erase(0, drop);
}

std::optional<Range> ArrayRangeSet::pop_min() {
  if (size_ == 0) return std::nullopt;
  Range r = data()[0];
  erase(0, 1);
  return r;
}

bool ArrayRangeSet::contains(uint64_t n) const {
  for (const Range& r : *this) {
    if (r.contains(n)) return true;
    // Ranges are sorted, so the scan stops at the first one that starts beyond n.
    if (r.start > n) break;
  }
  return false;
}

std::optional<uint64_t> ArrayRangeSet::max() const {
  if (size_ == 0) return std::nullopt;
  return data()[size_ - 1].end - 1;
}

std::optional<uint64_t> ArrayRangeSet::min() const {
  if (size_ == 0) return std::nullopt;
  return data()[0].start;
}

std::string ArrayRangeSet::debug_string() const {
  std::string s = "[";
  for (size_t i = 0; i < size_; ++i) {
    if (i) s += ", ";
    s += data()[i].to_string();
  }
  s += "]";
  return s;
}

}  // namespace ferrule::proto
