// The streams state under arbitrary interleavings of peer frames, application calls and
// the fate of sent packets. Peer input may close the connection (a transport error ends
// the run) but must never crash, and the flow-control counters must stay consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <vector>

#include "ferrule/proto/connection/retransmits.h"
#include "ferrule/proto/connection/streams/streams_state.h"
#include "ferrule/proto/frame.h"

using namespace ferrule::proto;

namespace {

// Reads the input front to back; past the end it yields zeros instead of failing, so the last step
// still completes and empty() then ends the loop.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() << 8 | u8()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Ids near the interesting edges: both initiators and directions, low indexes.
StreamId pick_id(Input& in) { return StreamId(in.u8() % 24); }

// What one sent packet carried: control frames to requeue if it is lost and stream ranges to
// acknowledge or lose.
struct Packet {
  ThinRetransmits control;
  StreamMetaVec parts;
};

// Aborting is how the fuzzer records a broken invariant.
void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  // Small local windows, so peer data reaches the flow-control limits within a few frames.
  StreamsLimits limits;
  limits.max_remote_bi = 3;
  limits.max_remote_uni = 3;
  limits.send_window = 4000;
  limits.receive_window = 3000;
  limits.stream_receive_window = 1000;
  StreamsState s(Side::kClient, limits);
  TransportParameters params;
  // The peer's limits, smaller than the local ones, so opening streams and writing soon block.
  params.initial_max_streams_bidi = VarInt::from_u32(2);
  params.initial_max_streams_uni = VarInt::from_u32(2);
  params.initial_max_data = VarInt::from_u32(2500);
  params.initial_max_stream_data_bidi_remote = VarInt::from_u32(700);
  params.initial_max_stream_data_uni = VarInt::from_u32(700);
  s.set_params(params);
  Retransmits pending;
  FrameStats stats;
  std::deque<Packet> in_flight;
  // Only lengths and offsets matter, so every frame and write takes its data from this constant
  // buffer.
  std::vector<uint8_t> payload(2048, 0x5a);

  while (!in.empty()) {
    bool failed = false;
    switch (in.u8() % 16) {
      case 0: {
        const StreamId id = pick_id(in);
        // Offsets under 1400 plus lengths up to 1020 reach past the 1000-byte stream window, so
        // flow-control violations occur.
        const uint64_t offset = in.u16() % 1400;
        const size_t len = in.u8() * 4;
        const bool fin = in.u8() & 1;
        auto r = s.received_stream(frame::Stream{id, offset, fin, Bytes::copy_from(std::span(payload).first(len))},
                                   len + 40);
        failed = !r;
        break;
      }
      case 1: {
        const StreamId id = pick_id(in);
        const uint64_t final_size = in.u16() % 1400;
        // A final size that conflicts with data already received makes this fail.
        failed = !s.received_reset(frame::ResetStream{id, VarInt::from_u32(in.u8()), final_size});
        break;
      }
      case 2:
        failed = !s.received_stop_sending(pick_id(in), VarInt::from_u32(in.u8()));
        break;
      case 3:
        s.received_max_data(in.u16());
        break;
      case 4: {
        const StreamId id = pick_id(in);
        failed = !s.received_max_stream_data(id, in.u16());
        break;
      }
      case 5: {
        const Dir dir = in.u8() & 1 ? Dir::kUni : Dir::kBi;
        failed = !s.received_max_streams(dir, in.u8() % 8);
        break;
      }
      // Application calls may fail without closing the connection, so their results are ignored.
      case 6:
        (void)s.open(in.u8() & 1 ? Dir::kUni : Dir::kBi);
        break;
      case 7:
        (void)s.accept(in.u8() & 1 ? Dir::kUni : Dir::kBi);
        break;
      case 8: {
        const StreamId id = pick_id(in);
        const size_t len = in.u16() % 2048;
        // Either one write or two chunks of len/2 and the rest; len may be zero.
        if (in.u8() & 1) {
          (void)s.write(id, std::span(payload).first(len), false);
        } else {
          Bytes chunks[2] = {Bytes::copy_from(std::span(payload).first(len / 2)),
                             Bytes::copy_from(std::span(payload).first(len - len / 2))};
          (void)s.write_chunks(id, chunks, false);
        }
        break;
      }
      case 9:
        (void)s.finish(pick_id(in));
        break;
      case 10: {
        const StreamId id = pick_id(in);
        const bool ordered = in.u8() & 1;
        // 1 to 256 bytes per chunk, at most 64 chunks per read.
        const size_t max = in.u8() + 1;
        auto chunks = s.read(id, ordered, pending);
        if (!chunks) break;
        for (int i = 0; i < 64; ++i) {
          auto c = chunks->next(max);
          if (!c || !*c) break;
        }
        (void)chunks->finalize();
        break;
      }
      case 11:
        (void)s.stop(pick_id(in), VarInt::from_u32(in.u8()), pending);
        break;
      case 12:
        (void)s.reset(pick_id(in), VarInt::from_u32(in.u8()), pending);
        break;
      case 13: {
        // 30 to 1429 bytes: control frames go first, and stream frames fill what they leave of the
        // same buffer.
        const size_t max_size = 30 + in.u16() % 1400;
        Packet p;
        std::vector<uint8_t> buf;
        s.write_control_frames(buf, max_size, pending, p.control, stats);
        s.write_stream_frames(buf, max_size, in.u8() & 1, p.parts, stats);
        // Neither writer may go past max_size.
        check(buf.size() <= max_size);
        // The frames must decode, and the STREAM frames match what was recorded for them.
        if (!buf.empty()) {
          auto it = Iter::make(Bytes(std::move(buf)));
          check(it.has_value());
          size_t n = 0;
          while (auto f = it->next()) {
            check(f->has_value());
            if (const auto* sf = std::get_if<frame::Stream>(&**f)) {
              check(n < p.parts.size());
              const StreamMeta& m = p.parts[n++];
              check(sf->id == m.id && sf->offset == m.offsets.start &&
                    sf->data.size() == m.offsets.length() && sf->fin == m.fin);
            }
          }
          // Every recorded StreamMeta must match exactly one STREAM frame, in order.
          check(n == p.parts.size());
        }
        // Recorded even when empty, so that acknowledging or losing it is exercised too.
        in_flight.push_back(std::move(p));
        break;
      }
      case 14:
      case 15: {
        if (in_flight.empty()) break;
        // Any packet in flight, not the oldest, so acknowledgements and losses arrive out of
        // order.
        const size_t i = in.u8() % in_flight.size();
        Packet p = std::move(in_flight[i]);
        in_flight.erase(in_flight.begin() + static_cast<ptrdiff_t>(i));
        if (in.u8() & 1) {
          p.parts.for_each([&](const StreamMeta& m) { s.on_stream_frame_acked(m); });
          if (const Retransmits* r = p.control.get()) {
            // Only the resets this packet carried count as acknowledged.
            for (const auto& [id, code] : r->resets_due) s.on_reset_acked(id);
          }
        } else {
          p.parts.for_each([&](const StreamMeta& m) { s.on_stream_frame_lost(m); });
          // Lost control frames go back into pending, to be written again by a later case 13.
          pending |= std::move(p.control);
        }
        break;
      }
    }
    // A transport error from peer input closes the connection, so the run stops here.
    if (failed) break;  // the connection closes
    (void)s.queue_max_stream_id(pending);
    while (s.poll()) {
    }
    // The flow-control invariants must hold after every step: unacknowledged bytes within bytes
    // sent, sent within the peer's limit, and received within the local limit.
    check(s.unacked() <= s.data_sent());
    check(s.data_sent() <= s.max_data());
    check(s.data_received() <= s.local_max_data());
  }
  return 0;
}
