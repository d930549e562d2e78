// Reassembly of a byte stream that arrives in frames at arbitrary offsets, out of order,
// duplicated or overlapping: one per receive stream and one per CRYPTO level.
//
// Frames are kept as shared slices of the datagrams they came in, so nothing is copied on
// the way in or out. The price is that a peer sending many tiny frames can pin whole
// datagrams for a few bytes each; the assembler tracks the memory it pins (`allocated`)
// and compacts its data into fresh buffers once that grows out of proportion to what it
// holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ferrule/proto/bytes.h"
#include "ferrule/proto/range_set/range_set.h"
#include "vorn/result.h"

namespace ferrule::proto {

// A piece of stream data handed to the reader.
struct Chunk {
  uint64_t offset = 0;
  Bytes bytes;
};

// An ordered read after the stream was read out of order: the reader already saw later
// bytes, so it can no longer be given a contiguous view.
struct IllegalOrderedRead {
  friend bool operator==(IllegalOrderedRead, IllegalOrderedRead) { return true; }
};

class Assembler {
 public:
  // Adds `bytes` at `offset`. `allocation_size` is what holding them costs: the payload
  // size of the packet they arrived in (never less than their length).
  void insert(uint64_t offset, Bytes bytes, size_t allocation_size);

  // The next chunk of at most `max_length` bytes: in order (nothing while there is a gap)
  // or, unordered, whatever piece has the lowest offset.
  std::optional<Chunk> read(size_t max_length, bool ordered);

  // Called before each read: the first unordered read switches the assembler to unordered
  // mode for good; an ordered read after that is refused.
  vorn::Result<void, IllegalOrderedRead> ensure_ordering(bool ordered);

  // Drops the data held; what was read and the end stay.
  void clear();
  // Back to a new stream's state, keeping the storage for reuse.
  void reinit();

  // Bytes handed to the reader: the offset consumed to in ordered mode, a count of bytes
  // delivered in unordered mode.
  uint64_t bytes_read() const { return bytes_read_; }
  // The highest offset + length ever inserted.
  uint64_t end() const { return end_; }
  size_t buffered() const { return buffered_; }
  size_t allocated() const { return allocated_; }
  bool is_unordered() const { return unordered_; }

 private:
  struct Buffer {
    uint64_t offset = 0;
    Bytes bytes;
    size_t allocation_size = 0;
    bool defragmented = false;
  };
  // Read order: the lowest offset first, and the longest chunk among equal offsets.
  static bool before(const Buffer& a, const Buffer& b);

  bool has_data() const { return head_ < data_.size(); }
  Buffer& front() { return data_[head_]; }
  void push(Buffer b);
  Buffer pop();
  // Moves the front entry to its place after its offset moved forward.
  void fix_front();
  void defragment();

  bool unordered_ = false;
  RangeSet received_;  // unordered mode: every range ever received
  // The buffers from `head_` on, sorted by `before`. Data mostly arrives in order and is
  // read from the front, so a push appends and a pop steps `head_` forward: no reordering
  // per frame, as a heap would need.
  std::vector<Buffer> data_;
  size_t head_ = 0;
  size_t buffered_ = 0;
  size_t allocated_ = 0;
  uint64_t bytes_read_ = 0;
  uint64_t end_ = 0;
};

}  // namespace ferrule::proto
