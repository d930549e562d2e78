// Outgoing bytes of one raw QUIC stream. ngtcp2 keeps pointers into what it was handed until
// the peer acknowledges it, so bytes never move once queued: each write is a chunk of its
// own, dropped from the front when acknowledged.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

namespace vorn::peers {

class SendBuffer {
 public:
  void append(std::span<const std::uint8_t> bytes);
  void finish() { fin_ = true; }

  // Whether there is anything not yet handed to ngtcp2, the FIN included.
  bool pending() const { return sent_ < end_ || (fin_ && !fin_sent_); }
  // Vectors over the unsent bytes; *fin is set when they reach the end and a FIN is queued.
  void unsent(std::vector<ngtcp2_vec>& vecs, bool* fin) const;
  void mark_sent(std::uint64_t n, bool fin);
  void ack(std::uint64_t offset, std::uint64_t length);
  // Queued bytes the peer has not acknowledged yet.
  std::uint64_t unacked() const { return end_ - acked_; }
  bool fin_queued() const { return fin_; }
  // Sends nothing more (the stream was reset) but keeps the bytes ngtcp2 may point into.
  void abandon() {
    sent_ = end_;
    fin_ = fin_sent_ = true;
  }

 private:
  struct Chunk {
    std::uint64_t offset;
    std::string bytes;
  };
  std::deque<Chunk> chunks_;
  std::uint64_t acked_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t end_ = 0;
  bool fin_ = false;
  bool fin_sent_ = false;
};

}  // namespace vorn::peers
