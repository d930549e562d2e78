#include "ferrule/proto/connection/streams/assembler.h"

#include <algorithm>

namespace ferrule::proto {

namespace {
// Compaction starts once the memory pinned beyond the data held exceeds this, or 1.5 times
// the data held when that is more.
constexpr size_t kMinOverAllocation = 32'768;
}  // namespace

bool Assembler::before(const Buffer& a, const Buffer& b) {
  if (a.offset != b.offset) return a.offset < b.offset;
  return a.bytes.size() > b.bytes.size();
}

void Assembler::push(Buffer b) {
  if (!has_data() || !before(b, data_.back())) {
    data_.push_back(std::move(b));
    return;
  }
  const auto at = std::upper_bound(data_.begin() + static_cast<std::ptrdiff_t>(head_), data_.end(), b, before);
  data_.insert(at, std::move(b));
}

Assembler::Buffer Assembler::pop() {
  Buffer b = std::move(data_[head_]);
  ++head_;
  if (head_ == data_.size()) {
    data_.clear();
    head_ = 0;
  } else if (head_ >= 64 && head_ * 2 >= data_.size()) {
    // A reader that never catches up entirely: drop the spent entries now and then.
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  return b;
}

void Assembler::fix_front() {
  for (size_t i = head_; i + 1 < data_.size() && before(data_[i + 1], data_[i]); ++i) {
    std::swap(data_[i], data_[i + 1]);
  }
}

void Assembler::insert(uint64_t offset, Bytes bytes, size_t allocation_size) {
  allocation_size = std::max(allocation_size, bytes.size());
  end_ = std::max(end_, offset + bytes.size());

  if (unordered_) {
    // Only bytes never received before are kept; the parts between duplicates become
    // buffers of their own, each charged the whole allocation.
    auto dups = received_.replace(Range{offset, offset + bytes.size()});
    while (std::optional<Range> dup = dups.next()) {
      if (dup->start > offset) {
        const size_t len = static_cast<size_t>(dup->start - offset);
        push(Buffer{offset, bytes.split_to(len), allocation_size, false});
        buffered_ += len;
        allocated_ += allocation_size;
        offset += len;
      }
      const size_t skip = static_cast<size_t>(std::min<uint64_t>(dup->end - offset, bytes.size()));
      bytes.advance(skip);
      offset += skip;
    }
  } else {
    if (offset + bytes.size() <= bytes_read_) return;
    if (offset < bytes_read_) {
      bytes.advance(static_cast<size_t>(bytes_read_ - offset));
      offset = bytes_read_;
    }
  }

  if (bytes.empty()) return;
  buffered_ += bytes.size();
  allocated_ += allocation_size;
  push(Buffer{offset, std::move(bytes), allocation_size, false});

  const uint64_t unique = std::min<uint64_t>(buffered_, end_ - std::min(end_, bytes_read_));
  const uint64_t over_allocation = allocated_ - unique;
  const uint64_t threshold = std::max<uint64_t>(kMinOverAllocation, unique * 3 / 2);
  if (over_allocation > threshold) defragment();
}

std::optional<Chunk> Assembler::read(size_t max_length, bool ordered) {
  while (has_data()) {
    Buffer& top = front();
    if (ordered) {
      if (top.offset > bytes_read_) return std::nullopt;  // a gap
      if (top.offset + top.bytes.size() <= bytes_read_) {
        // Wholly read already (a duplicate that arrived before the bytes were read).
        buffered_ -= top.bytes.size();
        allocated_ -= top.allocation_size;
        pop();
        continue;
      }
      if (top.offset < bytes_read_) {
        const size_t diff = static_cast<size_t>(bytes_read_ - top.offset);
        top.bytes.advance(diff);
        top.offset += diff;
        buffered_ -= diff;
        fix_front();
        continue;
      }
    }

    if (max_length < top.bytes.size()) {
      Chunk chunk{top.offset, top.bytes.split_to(max_length)};
      top.offset += max_length;
      bytes_read_ += max_length;
      buffered_ -= max_length;
      fix_front();
      return chunk;
    }
    Buffer b = pop();
    bytes_read_ += b.bytes.size();
    buffered_ -= b.bytes.size();
    allocated_ -= b.allocation_size;
    return Chunk{b.offset, std::move(b.bytes)};
  }
  return std::nullopt;
}

vorn::Result<void, IllegalOrderedRead> Assembler::ensure_ordering(bool ordered) {
  if (ordered) {
    if (unordered_) return vorn::err(IllegalOrderedRead{});
    return {};
  }
  if (unordered_) return {};
  // Compacting first also drops the duplicates, so the received set is exact.
  if (has_data()) defragment();
  received_.clear();
  if (bytes_read_ > 0) received_.insert(Range{0, bytes_read_});
  for (size_t i = head_; i < data_.size(); ++i) {
    const Buffer& b = data_[i];
    received_.insert(Range{b.offset, b.offset + b.bytes.size()});
  }
  unordered_ = true;
  return {};
}

void Assembler::defragment() {
  std::vector<Buffer> buffers(std::make_move_iterator(data_.begin() + static_cast<std::ptrdiff_t>(head_)),
                              std::make_move_iterator(data_.end()));
  data_.clear();
  head_ = 0;

  // Bytes below this are duplicates. In ordered mode everything below the read offset has
  // been delivered already: starting there keeps stale duplicates that the reader has not
  // yet skipped from surviving the compaction as fresh data.
  uint64_t covered = unordered_ ? 0 : bytes_read_;
  size_t buffered = 0;
  size_t fragmented = 0;
  for (Buffer& b : buffers) {
    if (b.offset < covered) {
      const size_t drop = static_cast<size_t>(std::min<uint64_t>(covered - b.offset, b.bytes.size()));
      b.bytes.advance(drop);
      b.offset += drop;
    }
    if (b.bytes.empty()) {
      b.defragmented = true;
      b.allocation_size = 0;
      continue;
    }
    // A buffer that pins little more than its own bytes is worth keeping as it is.
    if (b.defragmented || b.allocation_size <= b.bytes.size() * 6 / 5) {
      b.defragmented = true;
      b.allocation_size = b.bytes.size();
    } else {
      fragmented += b.bytes.size();
    }
    covered = b.offset + b.bytes.size();
    buffered += b.bytes.size();
  }
  buffered_ = buffered;
  allocated_ = buffered;

  // The fragmented buffers are copied into one fresh allocation, one piece per run of
  // adjacent bytes.
  std::vector<uint8_t> storage;
  storage.reserve(fragmented);
  struct Piece {
    uint64_t offset;
    size_t begin;
    size_t end;
  };
  std::vector<Piece> pieces;
  for (Buffer& b : buffers) {
    if (b.defragmented) {
      if (!b.bytes.empty()) data_.push_back(std::move(b));
      continue;
    }
    const bool continues = !pieces.empty() &&
                           pieces.back().offset + (pieces.back().end - pieces.back().begin) == b.offset;
    if (!continues) pieces.push_back(Piece{b.offset, storage.size(), storage.size()});
    storage.insert(storage.end(), b.bytes.begin(), b.bytes.end());
    pieces.back().end = storage.size();
  }
  if (!pieces.empty()) {
    const Bytes all(std::move(storage));
    for (const Piece& p : pieces) {
      data_.push_back(Buffer{p.offset, all.slice(p.begin, p.end), p.end - p.begin, true});
    }
  }
  std::sort(data_.begin(), data_.end(), before);
}

void Assembler::clear() {
  data_.clear();
  head_ = 0;
  buffered_ = 0;
  allocated_ = 0;
}

void Assembler::reinit() {
  clear();
  unordered_ = false;
  received_.clear();
  bytes_read_ = 0;
  end_ = 0;
}

}  // namespace ferrule::proto
