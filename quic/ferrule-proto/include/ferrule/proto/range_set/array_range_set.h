// A compact sorted set of packet-number ranges (pending ACK ranges, newly acknowledged
// packets). Ranges never overlap or touch. One or two ranges live inline; a third moves
// the set to the heap for good.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ferrule/proto/range_set/range.h"

namespace ferrule::proto {

class ArrayRangeSet {
 public:
  ArrayRangeSet() = default;

  // Adds [r.start, r.end); returns whether the set changed.
  bool insert(Range r);
  bool insert_one(uint64_t n) { return insert({n, n + 1}); }
  // Drops every number below `bound`.
  void remove_below(uint64_t bound);
  std::optional<Range> pop_min();

  bool contains(uint64_t n) const;
  // The highest / lowest number in the set.
  std::optional<uint64_t> max() const;
  std::optional<uint64_t> min() const;
  // Number of ranges.
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool on_heap() const { return on_heap_; }

  // Ranges in ascending order.
  const Range* begin() const { return data(); }
  const Range* end() const { return data() + size_; }
  const Range& operator[](size_t i) const { return data()[i]; }

  // Every number in the set, ascending.
  class ElementIterator {
   public:
    ElementIterator(const Range* r, const Range* end) : r_(r), end_(end), n_(r != end ? r->start : 0) {}
    uint64_t operator*() const { return n_; }
    ElementIterator& operator++() {
      if (++n_ >= r_->end && ++r_ != end_) n_ = r_->start;
      return *this;
    }
    friend bool operator==(const ElementIterator& a, const ElementIterator& b) {
      return a.r_ == b.r_ && (a.r_ == a.end_ || a.n_ == b.n_);
    }

   private:
    const Range* r_;
    const Range* end_;
    uint64_t n_;
  };
  struct Elements {
    const ArrayRangeSet* set;
    ElementIterator begin() const { return {set->begin(), set->end()}; }
    ElementIterator end() const { return {set->end(), set->end()}; }
  };
  Elements elements() const { return {this}; }

  // "[1..2, 5..8]"
  std::string debug_string() const;

 private:
  Range* data() { return on_heap() ? heap_.data() : inline_.data(); }
  const Range* data() const { return on_heap() ? heap_.data() : inline_.data(); }
  void insert_at(size_t i, Range r);
  void erase(size_t first, size_t last);

  std::array<Range, 2> inline_{};
  std::vector<Range> heap_;
  size_t size_ = 0;
  bool on_heap_ = false;
};

}  // namespace ferrule::proto
