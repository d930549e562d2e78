// A streams state on its own, with the Data space's pending frames beside it, and the
// peer's view of what it sends: frames are written as packet filling would and decoded
// again.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ferrule/proto/connection/retransmits.h"
#include "ferrule/proto/connection/streams/streams_state.h"
#include "ferrule/proto/frame.h"

namespace ferrule::proto::test {

inline Bytes pattern(uint64_t offset, size_t len) {
  std::vector<uint8_t> v(len);
  for (size_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>((offset + i) % 251);
  return Bytes(std::move(v));
}

// One "packet" worth of stream frames.
struct Sent {
  std::vector<uint8_t> wire;
  std::vector<Frame> frames;
  ThinRetransmits control;
  StreamMetaVec parts;

  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const Frame& f : frames) {
      if (const T* t = std::get_if<T>(&f)) out.push_back(*t);
    }
    return out;
  }
};

struct StreamsFixture {
  // A client whose peer allows `peer_streams` streams of each kind, `peer_data` bytes per
  // stream and `peer_conn_data` bytes on the connection.
  explicit StreamsFixture(StreamsLimits limits = {}, uint64_t peer_streams = 10,
                          uint64_t peer_data = 1'000'000, uint64_t peer_conn_data = 10'000'000)
      : s(Side::kClient, limits) {
    TransportParameters p;
    p.initial_max_streams_bidi = VarInt::from_u64_bounded(peer_streams);
    p.initial_max_streams_uni = VarInt::from_u64_bounded(peer_streams);
    p.initial_max_data = VarInt::from_u64_bounded(peer_conn_data);
    p.initial_max_stream_data_bidi_local = VarInt::from_u64_bounded(peer_data);
    p.initial_max_stream_data_bidi_remote = VarInt::from_u64_bounded(peer_data);
    p.initial_max_stream_data_uni = VarInt::from_u64_bounded(peer_data);
    s.set_params(p);
  }

  // Writes control and STREAM frames into a packet of `max_size` bytes and decodes them.
  Sent transmit(size_t max_size = 1200, bool fair = true) {
    Sent out;
    std::vector<uint8_t> buf;
    s.write_control_frames(buf, max_size, pending, out.control, stats);
    s.write_stream_frames(buf, max_size, fair, out.parts, stats);
    EXPECT_LE(buf.size(), max_size);
    out.wire = buf;
    if (buf.empty()) return out;
    auto it = Iter::make(Bytes(std::move(buf)));
    EXPECT_TRUE(it);
    while (auto f = it->next()) {
      EXPECT_TRUE(*f) << f->error().to_string();
      if (*f) out.frames.push_back(**f);
    }
    return out;
  }
  void ack(const Sent& sent) {
    sent.parts.for_each([&](const StreamMeta& m) { s.on_stream_frame_acked(m); });
    if (const Retransmits* r = sent.control.get()) {
      for (const auto& [id, code] : r->resets_due) s.on_reset_acked(id);
    }
  }
  void lose(Sent& sent) {
    sent.parts.for_each([&](const StreamMeta& m) { s.on_stream_frame_lost(m); });
    pending |= std::move(sent.control);
  }

  // Every queued stream event.
  std::vector<StreamEvent> events() {
    std::vector<StreamEvent> out;
    while (auto e = s.poll()) out.push_back(*e);
    return out;
  }

  // Reads everything readable in one transaction; the bytes are checked against pattern().
  struct ReadResult {
    uint64_t bytes = 0;
    bool end = false;
    std::optional<ReadError> error;
    bool should_transmit = false;
  };
  ReadResult read_all(StreamId id, size_t max = SIZE_MAX, bool ordered = true) {
    ReadResult r;
    auto chunks = s.read(id, ordered, pending);
    EXPECT_TRUE(chunks);
    if (!chunks) return r;
    while (true) {
      auto c = chunks->next(max);
      if (!c) {
        r.error = c.error();
        break;
      }
      if (!*c) {
        r.end = true;
        break;
      }
      EXPECT_TRUE((*c)->bytes == pattern((*c)->offset, (*c)->bytes.size()));
      r.bytes += (*c)->bytes.size();
    }
    r.should_transmit = chunks->finalize();
    return r;
  }

  // Writes `len` pattern bytes continuing the stream's data at `offset`.
  vorn::Result<uint64_t, WriteError> write(StreamId id, uint64_t offset, size_t len) {
    const Bytes b = pattern(offset, len);
    return s.write(id, b.span(), false);
  }

  vorn::Result<bool, TransportError> receive(StreamId id, uint64_t offset, size_t len, bool fin = false) {
    return s.received_stream(frame::Stream{id, offset, fin, pattern(offset, len)}, len);
  }

  StreamsState s;
  Retransmits pending;
  FrameStats stats;
};

}  // namespace ferrule::proto::test
