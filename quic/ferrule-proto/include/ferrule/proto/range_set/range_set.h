// An ordered set of byte ranges (stream data acknowledged or to be retransmitted).
// Ranges never overlap or touch; operations are logarithmic in the number of ranges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "ferrule/proto/range_set/range.h"

namespace ferrule::proto {

class RangeSet {
 public:
  using Map = std::map<uint64_t, uint64_t>;  // start -> end

  // Adds r; returns whether the set changed.
  bool insert(Range r);
  bool insert_one(uint64_t n) { return insert({n, n + 1}); }
  // Removes r; returns whether the set changed.
  bool remove(Range r);
  bool contains(uint64_t x) const;

  // The range with the largest start <= x / the smallest start > x.
  std::optional<Range> pred(uint64_t x) const;
  std::optional<Range> succ(uint64_t x) const;
  std::optional<Range> pop_min();
  std::optional<uint64_t> min() const;
  std::optional<uint64_t> max() const;  // highest number in the set

  // Merges r into the set while handing out the parts of r that were already present,
  // lowest first. The merged range is inserted when the Replace ends, whether or not
  // every part was taken.
  class Replace {
   public:
    Replace(const Replace&) = delete;
    Replace& operator=(const Replace&) = delete;
    ~Replace();
    std::optional<Range> next();

   private:
    friend class RangeSet;
    Replace(RangeSet& set, Range r);

    RangeSet& set_;
    Range range_;
    std::optional<Range> first_;
    bool done_ = false;
  };
  Replace replace(Range r) { return Replace(*this, r); }

  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  void clear() { map_.clear(); }
  // Iterates (start, end) pairs in ascending order.
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }
  // The first range that ends after x (the one holding x, if any): where a walk over the
  // ranges meeting [x, ...) starts.
  Map::const_iterator first_ending_after(uint64_t x) const;

  std::string debug_string() const;

 private:
  Map map_;
};

}  // namespace ferrule::proto
