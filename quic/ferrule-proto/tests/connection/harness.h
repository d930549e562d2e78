// A bench for connection scenarios: a connection on a virtual clock with a recording
// congestion controller and stub streams, and a peer's eye view of what it sends (every
// datagram is split, unprotected and decoded with the peer's keys).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ferrule/proto/connection/connection.h"
#include "ferrule/proto/connection/stream_frame.h"
#include "ferrule/proto/crypto/packet_protection.h"
#include "ferrule/proto/frame.h"
#include "ferrule/proto/packet.h"
#include "ferrule/proto/range_set/range_set.h"

namespace ferrule::proto::test {

using namespace std::chrono_literals;

// ---- Congestion controller -------------------------------------------------------------

struct ControllerLog {
  // The name of every controller method called, in call order, for checking the order of calls.
  std::vector<std::string> calls;
  // Windows above 2^32 - 1 are not paced; tests of pacing set their own.
  uint64_t window = uint64_t{1} << 33;
  // Running totals across every FakeController that shares this log, clones included.
  uint64_t sent_bytes = 0;
  uint64_t acked_bytes = 0;
  uint64_t congestion_events = 0;
  bool last_persistent = false;
  bool last_ecn = false;
  uint64_t last_lost_bytes = 0;
  uint16_t last_mtu = 0;

  // How many times the method called name was called.
  size_t count(const std::string& name) const {
    size_t n = 0;
    for (const auto& c : calls) n += c == name;
    return n;
  }
};

// Controller that records each call in a shared ControllerLog and reports the log's window for
// every size it is asked about, so tests can set the window by writing controller->window.
class FakeController final : public congestion::Controller {
 public:
  explicit FakeController(std::shared_ptr<ControllerLog> log) : log_(std::move(log)) {}
  void on_sent(Instant, uint64_t bytes, uint64_t) override {
    log_->calls.push_back("on_sent");
    log_->sent_bytes += bytes;
  }
  void on_ack(Instant, Instant, uint64_t bytes, bool, const RttEstimator&) override {
    log_->calls.push_back("on_ack");
    log_->acked_bytes += bytes;
  }
  void on_end_acks(Instant, uint64_t, bool, std::optional<uint64_t>) override {
    log_->calls.push_back("on_end_acks");
  }
  void on_congestion_event(Instant, Instant, bool persistent, bool ecn, uint64_t lost) override {
    log_->calls.push_back("on_congestion_event");
    ++log_->congestion_events;
    log_->last_persistent = persistent;
    log_->last_ecn = ecn;
    log_->last_lost_bytes = lost;
  }
  void on_spurious_congestion_event() override { log_->calls.push_back("on_spurious_congestion_event"); }
  void on_mtu_update(uint16_t mtu) override {
    log_->calls.push_back("on_mtu_update");
    log_->last_mtu = mtu;
  }
  uint64_t window() const override { return log_->window; }
  congestion::CongestionMetrics metrics() const override { return {log_->window, {}, {}}; }
  // A clone writes to the same log, so calls made after a path change still show up in one record.
  std::unique_ptr<Controller> clone_box() const override { return std::make_unique<FakeController>(log_); }
  uint64_t initial_window() const override { return log_->window; }

 private:
  std::shared_ptr<ControllerLog> log_;
};

class FakeControllerFactory final : public congestion::ControllerFactory {
 public:
  explicit FakeControllerFactory(std::shared_ptr<ControllerLog> log) : log_(std::move(log)) {}
  // Every controller the connection builds shares the harness's log, whatever the time and MTU.
  std::unique_ptr<congestion::Controller> build(Instant, uint16_t) const override {
    return std::make_unique<FakeController>(log_);
  }

 private:
  std::shared_ptr<ControllerLog> log_;
};

// ---- Streams -----------------------------------------------------------------------------

// Streams holding `size` bytes of a repeating pattern each; they write STREAM frames by the
// shared layout rules and remember what was acknowledged and lost.
class StubStreams final : public StreamSource {
 public:
  // The per-stream record: retransmit holds lost ranges that still have to be resent, fin_pending
  // says a FIN still has to be sent or resent, and acked and fin_acked collect what the peer
  // confirmed.
  struct Stream {
    uint64_t size = 0;         // bytes written by the application
    uint64_t next_offset = 0;  // first byte never sent
    RangeSet retransmit;
    bool fin = false;          // finish requested
    bool fin_pending = false;
    RangeSet acked;
    bool fin_acked = false;
  };

  // Sizes accumulate over calls, while the FIN flag takes the value of the latest call.
  void add(StreamId id, uint64_t size, bool fin = false) {
    Stream& s = streams_[id];
    s.size += size;
    s.fin = fin;
    s.fin_pending = fin;
    push(id);
  }
  // Streams not yet added are not in the map, so at() throws for them.
  const Stream& stream(StreamId id) const { return streams_.at(id); }
  std::vector<StreamMeta> lost;

  bool can_send_stream_data() const override { return !queue_.empty(); }
  bool can_send_flow_control(StreamId) const override { return false; }
  bool data_blocked_pending() const override { return false; }
  void write_control_frames(std::vector<uint8_t>&, size_t, Retransmits&, ThinRetransmits&,
                            FrameStats&) override {}

  void write_stream_frames(std::vector<uint8_t>& buf, size_t max_size, bool fair,
                           StreamMetaVec& parts, FrameStats& stats) override {
    // Frames are written while more than the minimum room for a STREAM frame is left and some
    // stream is queued.
    while (buf.size() + kStreamFrameMinRoom < max_size && !queue_.empty()) {
      const StreamId id = queue_.front();
      queue_.pop_front();
      Stream& s = streams_[id];
      Range r;
      const bool retransmission = !s.retransmit.empty();
      if (retransmission) {
        // Lost data goes before new data, lowest range first. New data runs from the first unsent
        // byte to the end, and is empty when only a FIN is left to send.
        r = *s.retransmit.pop_min();
      } else {
        r = {s.next_offset, s.size};
      }
      const StreamFramePlan plan = plan_stream_frame(id, r.start, r.length(), max_size - buf.size());
      const Range sent{r.start, r.start + plan.len};
      // Any part of a lost range that did not fit goes back into retransmit for a later frame.
      if (retransmission && sent.end < r.end) s.retransmit.insert({sent.end, r.end});
      if (!retransmission) s.next_offset = sent.end;
      // FIN rides only on a frame ending at the stream's size, and on a retransmission only while
      // the FIN is still pending, so a resend of the last bytes does not repeat a FIN that was
      // never lost.
      const bool fin = s.fin && sent.end == s.size && (s.fin_pending || !retransmission);
      if (fin) s.fin_pending = false;
      write_stream_frame_header(buf, id, sent.start, plan.len, plan.length_field, fin);
      // The payload byte at offset i is i modulo 256, so a reader can check content by offset.
      for (uint64_t i = sent.start; i < sent.end; ++i) buf.push_back(static_cast<uint8_t>(i));
      parts.push_back(StreamMeta{id, sent, fin});
      ++stats.stream;
      const bool more = !s.retransmit.empty() || s.next_offset < s.size || s.fin_pending;
      if (more) {
        // Fair mode rotates the stream to the back of the queue, and otherwise it stays in front
        // and keeps filling the packet.
        if (fair) {
          queue_.push_back(id);
        } else {
          queue_.push_front(id);
        }
      }
    }
  }

  void on_stream_frame_acked(const StreamMeta& m) override {
    Stream& s = streams_[m.id];
    if (!m.offsets.empty()) s.acked.insert(m.offsets);
    s.fin_acked |= m.fin;
  }
  void on_reset_acked(StreamId) override {}
  void on_stream_frame_lost(const StreamMeta& m) override {
    lost.push_back(m);
    Stream& s = streams_[m.id];
    if (!m.offsets.empty()) s.retransmit.insert(m.offsets);
    // A lost FIN is sent again with the next frame that reaches the end of the stream.
    if (m.fin) s.fin_pending = true;
    push(m.id);
  }

 private:
  void push(StreamId id) {
    // Linear scan so that each stream is queued at most once.
    for (StreamId q : queue_) {
      if (q == id) return;
    }
    queue_.push_back(id);
  }
  std::map<StreamId, Stream> streams_;
  std::deque<StreamId> queue_;
};

// ---- Keys ----------------------------------------------------------------------------------

// Real AEAD keys for every space; Handshake and Data keys stand in with Initial keys of
// other connection IDs, which is all the send path needs.
inline ConnectionId space_key_cid(SpaceId space) {
  // The last byte is the space's index, so each space's keys are derived from a different ID.
  const uint8_t b[8] = {0x5e, 0xed, 0, 0, 0, 0, 0, static_cast<uint8_t>(space)};
  return ConnectionId(b);
}

inline crypto::Keys space_keys(SpaceId space, Side side, const ConnectionId& initial_dcid) {
  const ConnectionId cid = space == SpaceId::kInitial ? initial_dcid : space_key_cid(space);
  // Side chooses which of the derived key sets is local and which remote.
  auto keys = crypto::initial_keys(crypto::Variant::kV1, cid, side);
  EXPECT_TRUE(keys.has_value());
  return std::move(*keys);
}

// ---- Decoded output ---------------------------------------------------------------------

struct DecodedPacket {
  SpaceId space = SpaceId::kInitial;
  uint64_t pn = 0;
  size_t size = 0;  // on the wire
  bool short_header = false;
  std::vector<Frame> frames;

  template <class F>
  std::vector<const F*> all() const {
    std::vector<const F*> out;
    for (const Frame& f : frames) {
      if (const F* x = std::get_if<F>(&f)) out.push_back(x);
    }
    return out;
  }
  template <class F>
  const F* first() const {
    auto v = all<F>();
    return v.empty() ? nullptr : v.front();
  }
  // Padding frames are skipped, so has never reports padding.
  bool has(FrameType ty) const {
    for (const Frame& f : frames) {
      if (!std::holds_alternative<frame::Padding>(f) && f.ty() == ty) return true;
    }
    return false;
  }
};

struct Datagram {
  std::vector<uint8_t> bytes;
  std::vector<DecodedPacket> packets;
  size_t size() const { return bytes.size(); }
};

// ---- Acknowledgements ---------------------------------------------------------------------

// An ACK frame as the receive path hands it over (decoded from its wire form).
inline frame::Ack make_ack(const ArrayRangeSet& ranges, uint64_t delay = 0,
                           std::optional<EcnCounts> ecn = std::nullopt) {
  std::vector<uint8_t> buf;
  // Encoded and then parsed back, so the frame has exactly the form the receive path produces.
  frame::Ack::encode(delay, ranges, ecn, buf);
  auto it = Iter::make(Bytes(std::move(buf)));
  EXPECT_TRUE(it.has_value());
  auto f = it->next();
  EXPECT_TRUE(f && f->has_value());
  return std::get<frame::Ack>(**f);
}

inline ArrayRangeSet ranges_of(std::initializer_list<Range> rs) {
  ArrayRangeSet set;
  for (Range r : rs) set.insert(r);
  return set;
}

// ---- The harness ------------------------------------------------------------------------

struct Options {
  Side side = Side::kClient;
  bool handshake_keys = false;
  bool one_rtt_keys = false;
  bool established = false;
  bool with_streams = true;
  // Seeds the connection's SeededRng, so random choices repeat from run to run.
  uint64_t seed = 7;
  bool allow_mtud = false;
  // Start the Data space just past its first deliberate gap, so that tests see
  // consecutive packet numbers (the gap after it lies beyond 64).
  bool avoid_pn_skip = true;
};

// A connection past its handshake, holding the keys of every space.
inline Options established() {
  Options o;
  o.handshake_keys = true;
  o.one_rtt_keys = true;
  o.established = true;
  return o;
}

class Harness {
 public:
  static inline const SocketAddr kRemote = SocketAddr::v4({127, 0, 0, 1}, 4433);
  static inline const uint8_t kDcid[8] = {0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8};
  static inline const uint8_t kScid[8] = {0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58};

  explicit Harness(Options opt = {}, TransportConfig config = TransportConfig{})
      : side_(opt.side), controller(std::make_shared<ControllerLog>()) {
    // The configured congestion controller is always replaced by the recording fake, so the
    // TransportConfig passed in cannot choose another.
    config.congestion_controller = std::make_shared<FakeControllerFactory>(controller);
    ConnectionParams p;
    p.side = opt.side;
    p.config = std::make_shared<const TransportConfig>(std::move(config));
    p.init_cid = ConnectionId(kDcid);
    p.loc_cid = ConnectionId(kScid);
    p.rem_cid = ConnectionId(kDcid);
    p.remote = kRemote;
    p.allow_mtud = opt.allow_mtud;
    p.now = now;
    p.rng = std::make_unique<SeededRng>(opt.seed);
    if (opt.with_streams) {
      auto s = std::make_unique<StubStreams>();
      // Raw pointer for inspection. The connection owns the object and it lives as long as conn.
      streams = s.get();
      p.streams = std::move(s);
    }
    conn = std::make_unique<Connection>(std::move(p));
    conn->set_space_keys(SpaceId::kInitial, space_keys(SpaceId::kInitial, side_, ConnectionId(kDcid)));
    if (opt.handshake_keys) {
      conn->set_space_keys(SpaceId::kHandshake, space_keys(SpaceId::kHandshake, side_, ConnectionId(kDcid)));
    }
    if (opt.one_rtt_keys) {
      conn->set_space_keys(SpaceId::kData, space_keys(SpaceId::kData, side_, ConnectionId(kDcid)));
    }
    if (opt.established) conn->set_state(State{State::Established{}});
    if (opt.avoid_pn_skip) {
      // Starts numbering just after the first packet number the filter would skip.
      conn->space(SpaceId::kData).next_packet_number = conn->packet_number_filter().next_skipped() + 1;
    }
    for (SpaceId s : {SpaceId::kInitial, SpaceId::kHandshake, SpaceId::kData}) {
      // The peer's keys are derived for the opposite side, so their remote half opens what the
      // connection seals and their local half seals what it opens.
      peer_keys_[static_cast<size_t>(s)] = space_keys(s, opposite(side_), ConnectionId(kDcid));
    }
  }

  void advance(Duration d) { now += d; }
  void run_timers() {
    // Loops because handling one timer can arm another that is already due; it stops at the first
    // timer later than now, or when none is set.
    while (auto t = conn->poll_timeout()) {
      if (*t > now) break;
      conn->handle_timeout(now);
    }
  }
  // Advances the clock to the next timer and runs it.
  Duration fire_next_timer() {
    auto t = conn->poll_timeout();
    EXPECT_TRUE(t.has_value());
    if (!t) return Duration::zero();
    // A timer already in the past is fired at the current time, without moving the clock back, and
    // counts as a wait of zero.
    const Duration waited = *t > now ? *t - now : Duration::zero();
    now = std::max(now, *t);
    conn->handle_timeout(now);
    return waited;
  }

  // One poll_transmit call, its datagrams decoded.
  std::optional<std::vector<Datagram>> transmit_once(size_t max_datagrams = 10) {
    std::vector<uint8_t> buf;
    auto t = conn->poll_transmit(now, max_datagrams, buf);
    if (!t) {
      EXPECT_TRUE(buf.empty() || conn->is_drained());
      return std::nullopt;
    }
    last_transmit = *t;
    EXPECT_EQ(t->size, buf.size());
    std::vector<Datagram> out;
    // With segmentation the buffer holds several datagrams of segment_size each, the last possibly
    // shorter. Otherwise it is one datagram.
    const size_t seg = t->segment_size.value_or(t->size);
    for (size_t off = 0; off < t->size; off += seg) {
      Datagram d;
      d.bytes.assign(buf.begin() + static_cast<ptrdiff_t>(off),
                     buf.begin() + static_cast<ptrdiff_t>(std::min(off + seg, t->size)));
      d.packets = decode(d.bytes);
      out.push_back(std::move(d));
    }
    return out;
  }

  // Every datagram the connection sends now, over as many calls as it takes.
  std::vector<Datagram> drain(size_t max_datagrams = 10, size_t max_calls = 1000) {
    std::vector<Datagram> all;
    // max_calls bounds the loop in case the connection never stops producing datagrams.
    for (size_t i = 0; i < max_calls; ++i) {
      auto d = transmit_once(max_datagrams);
      if (!d) break;
      for (auto& x : *d) all.push_back(std::move(x));
    }
    return all;
  }

  std::vector<DecodedPacket> decode(const std::vector<uint8_t>& datagram) {
    std::vector<DecodedPacket> out;
    // The datagram is copied, so later decoding never touches the caller's bytes.
    std::optional<BytesMut> rest = BytesMut::copy_from(datagram);
    const uint32_t versions[] = {1};
    while (rest && !rest->empty()) {
      const size_t before = rest->size();
      // Short headers carry no ID length, so the connection's 8-byte ID length is passed in to
      // parse them.
      auto split = PartialDecode::make(std::move(*rest), sizeof kDcid, versions, true);
      if (!split) {
        ADD_FAILURE() << "undecodable packet: " << split.error().to_string();
        break;
      }
      rest = std::move(split->rest);
      const size_t after = rest ? rest->size() : 0;
      const SpaceId space = *split->packet.space();
      crypto::Keys& keys = peer_keys_[static_cast<size_t>(space)];
      auto packet = std::move(split->packet).finish(keys.header.remote.get());
      if (!packet) {
        ADD_FAILURE() << "header protection: " << packet.error().to_string();
        break;
      }
      // Largest packet number seen so far per space, starting at 0, used to expand truncated
      // numbers.
      uint64_t& largest = largest_rx_[static_cast<size_t>(space)];
      const uint64_t pn = packet->header.number()->expand(largest + 1);
      largest = std::max(largest, pn);
      if (!keys.packet.remote->decrypt(pn, packet->header_data.span(), packet->payload)) {
        ADD_FAILURE() << "packet did not authenticate";
        break;
      }
      DecodedPacket d;
      d.space = space;
      d.pn = pn;
      // The bytes this packet took from the datagram, padding and tag included.
      d.size = before - after;
      d.short_header = packet->header.is_short();
      auto iter = Iter::make(std::move(packet->payload).freeze());
      EXPECT_TRUE(iter.has_value());
      if (iter) {
        while (auto f = iter->next()) {
          if (!f->has_value()) {
            ADD_FAILURE() << "bad frame: " << f->error().to_string();
            break;
          }
          d.frames.push_back(std::move(**f));
        }
      }
      out.push_back(std::move(d));
    }
    return out;
  }

  vorn::Result<void, TransportError> ack(SpaceId space, const ArrayRangeSet& ranges,
                                         uint64_t delay = 0,
                                         std::optional<EcnCounts> ecn = std::nullopt) {
    return conn->on_ack_received(now, space, make_ack(ranges, delay, ecn));
  }

  // The peer's side of the conversation: it received packet `pn` of `space`.
  void receive(SpaceId space, uint64_t pn, bool ack_eliciting = true) {
    PacketSpace& sp = conn->space(space);
    sp.dedup.insert(pn);
    // Records pn as received in the connection's own space. When packet_received asks for it, the
    // ACK-delay timer is armed 25ms out.
    sp.pending_acks.insert_one(pn, now);
    if (sp.pending_acks.packet_received(now, pn, ack_eliciting, sp.dedup)) {
      conn->timers().set(Timer::kMaxAckDelay, now + 25ms);
    }
    // Initial and Handshake packets that elicit an ACK are acknowledged at once rather than after
    // a delay.
    if (space != SpaceId::kData && ack_eliciting) sp.pending_acks.set_immediate_ack_required();
    // Credits 100 received bytes to the anti-amplification budget.
    conn->path().total_recvd += 100;
  }

  // The receive path in miniature: every packet of a datagram the other side sent is
  // recorded for acknowledgement, its ACK frames are processed and its CRYPTO data noted.
  void receive_datagram(const Datagram& d) {
    // Checked before the datagram's bytes are credited: if the budget was exhausted, the
    // loss-detection timer is re-armed afterwards because sending may now be possible again.
    const bool was_blocked = conn->path().anti_amplification_blocked(1);
    conn->path().total_recvd += d.size();
    for (const DecodedPacket& p : d.packets) {
      PacketSpace& sp = conn->space(p.space);
      // Packets of a space whose keys have been discarded are ignored.
      if (!sp.crypto) continue;  // discarded
      // A Handshake packet proves the client got our Initial: its address is validated
      // and our Initial keys are done (RFC 9000 §8.1, RFC 9001 §4.9.1).
      if (is_server(side_) && p.space == SpaceId::kHandshake) {
        conn->path().validated = true;
        if (conn->space(SpaceId::kInitial).crypto) conn->discard_space(now, SpaceId::kInitial);
      }
      sp.dedup.insert(p.pn);
      sp.pending_acks.insert_one(p.pn, now);
      bool ack_eliciting = false;
      for (const Frame& f : p.frames) {
        if (const auto* ack = std::get_if<frame::Ack>(&f)) {
          auto r = conn->on_ack_received(now, p.space, *ack);
          EXPECT_TRUE(r.has_value()) << r.error().to_string();
        } else if (const auto* c = std::get_if<frame::Crypto>(&f)) {
          // Records the byte range of each CRYPTO frame by space, for tests to check what the
          // other side got.
          crypto_received[static_cast<size_t>(p.space)].insert({c->offset, c->offset + c->data.size()});
          ack_eliciting = true;
        } else if (!std::holds_alternative<frame::Padding>(f)) {
          ack_eliciting = true;
        }
      }
      if (sp.pending_acks.packet_received(now, p.pn, ack_eliciting, sp.dedup)) {
        conn->timers().set(Timer::kMaxAckDelay, now + 25ms);
      }
      if (p.space != SpaceId::kData && ack_eliciting) sp.pending_acks.set_immediate_ack_required();
    }
    if (was_blocked) conn->set_loss_detection_timer(now);
  }
  std::array<RangeSet, 3> crypto_received;

  // A 1-RTT packet from the peer carrying `frames`, sealed with its keys and taken through
  // the connection's whole receive path.
  void deliver_1rtt(uint64_t pn, const std::vector<Frame>& frames) {
    std::vector<uint8_t> payload;
    for (const Frame& f : frames) encode_frame(f, payload);
    while (payload.size() < 24) payload.push_back(0);  // room for the header-protection sample
    std::vector<uint8_t> buf;
    // Addressed to kScid, which is the connection's local ID, and sealed with the peer's local
    // keys so that the connection can open it.
    const Header h = ShortHeader{false, false, ConnectionId(kScid), PacketNumber::for_sending(pn, 0)};
    PartialEncode pe = h.encode(buf);
    buf.insert(buf.end(), payload.begin(), payload.end());
    // Reserves room for the AEAD tag, which finish writes while sealing in place.
    buf.resize(buf.size() + crypto::kTagLen);
    crypto::Keys& keys = peer_keys_[static_cast<size_t>(SpaceId::kData)];
    ASSERT_TRUE(pe.finish(buf, keys.header.local.get(), std::pair{pn, keys.packet.local.get()}));
    const uint32_t versions[] = {1};
    auto split = PartialDecode::make(BytesMut(std::move(buf)), sizeof kScid, versions, true);
    ASSERT_TRUE(split.has_value()) << split.error().to_string();
    conn->handle_decode(now, kRemote, std::nullopt, std::move(split->packet));
  }

  void queue_crypto(SpaceId space, size_t len) {
    PacketSpace& sp = conn->space(space);
    std::vector<uint8_t> data(len);
    // A deterministic byte pattern, i * 7 modulo 256.
    for (size_t i = 0; i < len; ++i) data[i] = static_cast<uint8_t>(i * 7);
    sp.pending.crypto_due.push_back(frame::Crypto{sp.crypto_offset, Bytes(std::move(data))});
    // Advancing the offset lets successive calls queue contiguous CRYPTO data.
    sp.crypto_offset += len;
  }

  Instant now = Instant{} + 1000s;
  Side side_;
  std::shared_ptr<ControllerLog> controller;
  StubStreams* streams = nullptr;
  std::unique_ptr<Connection> conn;
  std::optional<Transmit> last_transmit;

 private:
  std::array<crypto::Keys, 3> peer_keys_;
  std::array<uint64_t, 3> largest_rx_{};
};

}  // namespace ferrule::proto::test
