// The endpoint's receive buffers. Every receive call gets a buffer of its own, and each
// datagram it brings is a slice of that buffer: datagrams go on to their connections without
// a copy, and the stream data in them keeps pointing into the buffer until the application
// has read it. A buffer is received into again only once no slice of it is left anywhere.
//
// Unread data may hold buffers for long. So that it cannot hold more memory than a few
// buffers' worth, at most `max_held` buffers exist; while all of them are held, datagrams are
// received into a buffer of the endpoint's own and copied out, each into an allocation of its
// size (what the stream reassembler's accounting of pinned memory assumes).
//
// Used by the endpoint driver only (under the endpoint's lock); slices may be released on any
// thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ferrule/proto/bytes.h"

namespace ferrule::detail {

class RecvBuffers {
 public:
  // Buffers of `slots` slots of `slot_size` bytes each (at most 32 slots).
  RecvBuffers(size_t slot_size, size_t slots, size_t max_held);

  // The slots to receive the next batch into: a buffer no slice handed out before refers to.
  std::span<const std::span<uint8_t>> next();
  // `bytes` (inside a slot of the current batch) as a datagram of its own.
  proto::BytesMut take(std::span<uint8_t> bytes) const;

  size_t slot_size() const { return slot_size_; }
  // Buffers that exist (held or free), and whether the current batch is copied out.
  size_t buffers() const { return buffers_.size(); }
  bool copying() const { return copying_; }

 private:
  // A buffer no slice refers to any more, or null.
  std::shared_ptr<uint8_t[]>* free_buffer();
  void cut(uint8_t* base);

  size_t slot_size_;
  size_t slots_;
  size_t max_held_;
  std::vector<std::shared_ptr<uint8_t[]>> buffers_;
  size_t current_ = 0;
  // Received into when all buffers are held; never handed out.
  std::unique_ptr<uint8_t[]> scratch_;
  bool copying_ = false;
  std::array<std::span<uint8_t>, 32> cut_{};
};

}  // namespace ferrule::detail
