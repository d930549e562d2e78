// What a packet carries and what is waiting to be sent.
//
// `Retransmits` is a set of frames to send: each packet-number space keeps one as its
// `pending` queue, and every sent packet keeps the retransmittable frames it carried in a
// `ThinRetransmits` (no allocation for packets that carry none). When a packet is
// declared lost, its frames are merged back into the space's queue (`|=`). STREAM data is
// not in here: a packet records its STREAM frames as `StreamMeta` ranges and the streams
// resend lost ranges from their own buffers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "ferrule/proto/frame.h"
#include "ferrule/proto/issued_cid.h"
#include "ferrule/proto/socket_addr.h"
#include "ferrule/proto/stream_id.h"
#include "ferrule/proto/varint.h"

namespace ferrule::proto {

class StreamSource;

struct Retransmits {
  bool max_data_due = false;
  std::array<bool, 2> max_streams_due{};  // indexed by Dir: bidirectional, unidirectional
  std::vector<std::pair<StreamId, VarInt>> resets_due;  // RESET_STREAM (id, error code)
  std::vector<frame::StopSending> stop_sendings_due;
  std::set<StreamId> stream_credit_due;  // MAX_STREAM_DATA
  std::deque<frame::Crypto> crypto_due;
  std::vector<IssuedCid> cids_to_issue;   // NEW_CONNECTION_ID, sent last first
  std::vector<uint64_t> cids_to_retire;   // RETIRE_CONNECTION_ID, sent last first
  bool ack_frequency_due = false;
  bool handshake_done_due = false;
  std::vector<SocketAddr> tokens_due;  // NEW_TOKEN, server only

  // Nothing to send. MAX_STREAM_DATA for streams that can no longer use credit does not
  // count, and neither does anything the streams state still holds back; a pending
  // DATA_BLOCKED does.
  bool is_empty(const StreamSource& streams) const;
  // Every field at its default (no stream state needed).
  bool is_clear() const;
};

// The retransmittable frames of one sent packet; storage only when there are any.
class ThinRetransmits {
 public:
  ThinRetransmits() = default;
  ThinRetransmits(ThinRetransmits&&) noexcept = default;
  ThinRetransmits& operator=(ThinRetransmits&&) noexcept = default;

  Retransmits& get_or_create() {
    if (!r_) r_ = std::make_unique<Retransmits>();
    return *r_;
  }
  const Retransmits* get() const { return r_.get(); }
  Retransmits* get() { return r_.get(); }
  bool has_value() const { return r_ != nullptr; }
  // Hands the frames over, leaving this empty.
  ThinRetransmits take() { return std::move(*this); }

 private:
  std::unique_ptr<Retransmits> r_;
};

// Merges a lost packet's frames into a pending queue. Lost CRYPTO data goes to the front,
// in its original order, so that it leaves before newer handshake bytes.
Retransmits& operator|=(Retransmits& pending, ThinRetransmits&& lost);

// The STREAM frames of one packet: one inline (the common case), more on the heap.
class StreamMetaVec {
 public:
  void push_back(const StreamMeta& m) {
    if (size_ == 0) {
      first_ = m;
    } else {
      rest_.push_back(m);
    }
    ++size_;
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const StreamMeta& operator[](size_t i) const { return i == 0 ? first_ : rest_[i - 1]; }
  template <class F>
  void for_each(F&& f) const {
    for (size_t i = 0; i < size_; ++i) f((*this)[i]);
  }
  void clear() {
    size_ = 0;
    rest_.clear();
  }

 private:
  StreamMeta first_{};
  std::vector<StreamMeta> rest_;
  size_t size_ = 0;
};

// What went into the packet being built.
struct SentFrames {
  ThinRetransmits resendable;
  // The largest packet number an ACK frame in this packet acknowledged.
  std::optional<uint64_t> acked_largest;
  StreamMetaVec stream_parts;
  // Frames that are never retransmitted but make the packet ack-eliciting: PING,
  // IMMEDIATE_ACK, PATH_CHALLENGE, PATH_RESPONSE, DATAGRAM.
  bool eliciting_extra = false;
  // PATH_CHALLENGE or PATH_RESPONSE: the datagram is padded to 1200 bytes.
  bool full_datagram = false;
};

}  // namespace ferrule::proto
