/*
 * Stores disjoint half-open ranges in an ordered map from start to end, merging ranges that
 * overlap or touch. pred and succ find the range at or before a point and the first one after it,
 * and insert, remove and contains build on them. Replace writes a range over the set in steps:
 * building it removes the range before it if that one overlaps or touches. Each next() then
 * removes one more existing range and returns the part inside the new range. The destructor
 * removes whatever is left and inserts the merged union.
 */
#include "ferrule/proto/range_set/range_set.h"

#include <algorithm>

namespace ferrule::proto {

// Finds the last range starting at or before x; the caller must still check whether x is below its
// end.
std::optional<Range> RangeSet::pred(uint64_t x) const {
  auto it = map_.upper_bound(x);
  if (it == map_.begin()) return std::nullopt;
  --it;
  return Range{it->first, it->second};
}

// Finds the first range starting strictly after x.
std::optional<Range> RangeSet::succ(uint64_t x) const {
  auto it = map_.upper_bound(x);
  if (it == map_.end()) return std::nullopt;
  return Range{it->first, it->second};
}

// Returns the range that contains x if there is one, otherwise the first one starting after x.
RangeSet::Map::const_iterator RangeSet::first_ending_after(uint64_t x) const {
  auto it = map_.upper_bound(x);
  if (it != map_.begin()) {
    auto before = std::prev(it);
    if (before->second > x) return before;
  }
  return it;
}

// For example, {[0,5),[7,9)} with [5,8) inserted: pred [0,5) touches, so the start moves to 0;
// [7,9) starts inside, so the end grows to 9; the result is {[0,9)}. The result is false only for
// an empty range or one already inside its predecessor.
bool RangeSet::insert(Range r) {
  if (r.empty()) return false;
  uint64_t s = r.start, e = r.end;
  if (auto p = pred(s)) {
    if (p->end >= e) return false;
    if (p->end >= s) {
      map_.erase(p->start);
      s = p->start;
    }
  }
  while (auto n = succ(s)) {
    if (n->start > e) break;
    map_.erase(n->start);
    e = std::max(e, n->end);
  }
  map_.emplace(s, e);
  return true;
}

bool RangeSet::remove(Range r) {
  if (r.empty()) return false;
  bool changed = false;
  // The range that starts before r may stick out on either side of it.
  if (auto p = pred(r.start); p && p->start < r.start && p->end > r.start) {
    // For example, removing [3,5) from {[0,10)} cuts the first part to [0,3) and adds the tail
    // [5,10).
    map_[p->start] = r.start;
    if (p->end > r.end) map_.emplace(r.end, p->end);
    changed = true;
  }
  auto it = map_.lower_bound(r.start);
  // Every range starting inside r is erased; one that reaches past r.end is put back as its tail,
  // and nothing beyond it can overlap r.
  while (it != map_.end() && it->first < r.end) {
    uint64_t end = it->second;
    it = map_.erase(it);
    if (end > r.end) {
      map_.emplace(r.end, end);
      changed = true;
      break;
    }
    changed = true;
  }
  return changed;
}

bool RangeSet::contains(uint64_t x) const {
  auto p = pred(x);
  return p && p->end > x;
}

std::optional<Range> RangeSet::pop_min() {
  if (map_.empty()) return std::nullopt;
  auto it = map_.begin();
  Range r{it->first, it->second};
  map_.erase(it);
  return r;
}

std::optional<uint64_t> RangeSet::min() const {
  if (map_.empty()) return std::nullopt;
  return map_.begin()->first;
}

std::optional<uint64_t> RangeSet::max() const {
  if (map_.empty()) return std::nullopt;
  return std::prev(map_.end())->second - 1;
}

std::string RangeSet::debug_string() const {
  std::string s = "[";
  bool first = true;
  for (const auto& [start, end] : map_) {
    if (!first) s += ", ";
    first = false;
    s += Range{start, end}.to_string();
  }
  s += "]";
  return s;
}

// If the range before r overlaps or touches it, that range is taken out now. Its part inside r
// becomes the first value next() returns, and range_ grows to cover it.
RangeSet::Replace::Replace(RangeSet& set, Range r) : set_(set), range_(r) {
  if (r.empty()) {
    done_ = true;
    return;
  }
  if (auto p = set_.pred(r.start); p && p->end >= r.start) {
    set_.map_.erase(p->start);
    Range overlap{r.start, std::min(r.end, p->end)};
    if (!overlap.empty()) first_ = overlap;
    range_ = Range{p->start, std::max(r.end, p->end)};
  }
}

// Worked through: with {[0,4),[6,8),[10,20)} and [2,12), the calls give [2,4), then [6,8), then
// [10,12), then nullopt, and the set ends as {[0,20)}.
std::optional<Range> RangeSet::Replace::next() {
  if (first_) {
    auto r = *first_;
    first_.reset();
    return r;
  }
  if (done_) return std::nullopt;
  auto n = set_.succ(range_.start);
  if (!n || n->start > range_.end) {
    done_ = true;
    return std::nullopt;
  }
  set_.map_.erase(n->start);
  uint64_t old_end = range_.end;
  range_.end = std::max(range_.end, n->end);
  Range part{n->start, std::min(old_end, n->end)};
  // A range that only touches range_ has been merged but yields no overlap, so it ends the
  // sequence.
  if (part.empty()) {
    done_ = true;
    return std::nullopt;
  }
  return part;
}

// Only an empty starting range skips this. Otherwise the overlaps not yet taken are drained and
// the merged range is inserted, so dropping the object early still leaves the set correct.
RangeSet::Replace::~Replace() {
  if (range_.empty()) return;
  first_.reset();
  while (next()) {
  }
  set_.map_.emplace(range_.start, range_.end);
}

}  // namespace ferrule::proto
