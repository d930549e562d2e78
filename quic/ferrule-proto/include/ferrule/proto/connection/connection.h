// The protocol side of one QUIC connection: a state machine without I/O. The driver feeds
// it received datagrams and timer expiries with the current time and polls it for
// datagrams to send (`poll_transmit`), the next deadline (`poll_timeout`) and events
// (`poll`, `poll_endpoint_event`).
//
// The record is shared by several concerns, each implemented in its own source file
// under src/connection/:
//   - loss recovery: ACK processing, loss detection, probe timeouts (loss_recovery.cpp);
//   - packet building and tracking (packet_builder.cpp), packet filling (populate.cpp),
//     transmit scheduling (transmit.cpp);
//   - closing, idle and keep-alive timers, key phases (lifecycle.cpp);
//   - the receive path, TLS glue, connection IDs, peer transport parameters and streams,
//     which extend the sections marked below.
//
// Not thread-safe: one driver owns it and calls it under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "ferrule/proto/bytes.h"
#include "ferrule/proto/close.h"
#include "ferrule/proto/config.h"
#include "ferrule/proto/connection/ack_frequency.h"
#include "ferrule/proto/connection/cid_queue.h"
#include "ferrule/proto/connection/datagram_state.h"
#include "ferrule/proto/connection/events.h"
#include "ferrule/proto/connection/packet_number_filter.h"
#include "ferrule/proto/connection/path_responses.h"
#include "ferrule/proto/connection/spaces.h"
#include "ferrule/proto/connection/state.h"
#include "ferrule/proto/connection/stats.h"
#include "ferrule/proto/connection/stream_source.h"
#include "ferrule/proto/connection/timer.h"
#include "ferrule/proto/connection/transmit.h"
#include "ferrule/proto/connection_error.h"
#include "ferrule/proto/connection_id.h"
#include "ferrule/proto/crypto/keys.h"
#include "ferrule/proto/frame.h"
#include "ferrule/proto/path_data.h"
#include "ferrule/proto/random.h"
#include "ferrule/proto/side.h"
#include "ferrule/proto/socket_addr.h"
#include "ferrule/proto/space_id.h"
#include "ferrule/proto/time.h"
#include "ferrule/proto/transport_error.h"
#include "ferrule/proto/transport_parameters.h"
#include "vorn/result.h"

namespace ferrule::proto {

class StreamsState;
class SendStream;
class RecvStream;

// What a new connection starts from. The TLS session, tokens and server-side fields are
// added by the code that creates connections.
struct ConnectionParams {
  Side side = Side::kClient;
  std::shared_ptr<const TransportConfig> config;
  uint32_t version = 1;
  // The destination ID of the client's first Initial (keys and transport-parameter checks).
  ConnectionId init_cid;
  // Our source ID during the handshake.
  ConnectionId loc_cid;
  // The first destination ID (a client's random one; the peer's source ID on a server).
  ConnectionId rem_cid;
  SocketAddr remote;
  std::optional<IpAddr> local_ip;
  // The socket does not fragment, so path MTU discovery may probe.
  bool allow_mtud = true;
  Instant now{};
  // The connection's own random source (packet-number skips, spin and grease bits).
  std::unique_ptr<Rng> rng;
  // Stub streams for tests of sending and loss recovery: packet filling and loss recovery
  // use them instead of the connection's own streams state (which then sees no traffic).
  std::unique_ptr<StreamSource> streams;
};

// The 0-RTT keys (sending only on a client).
struct ZeroRttCrypto {
  std::unique_ptr<crypto::HeaderKey> header;
  std::unique_ptr<crypto::PacketKey> packet;
};

// The 1-RTT packet keys replaced by the last key update, kept while the peer may still
// send with them.
struct PrevCrypto {
  crypto::KeyPair<crypto::PacketKey> crypto;
  // The first packet the peer sent in the new phase (number, receive time); older packets
  // still open with these keys.
  std::optional<std::pair<uint64_t, Instant>> end_packet;
  // The peer started the update and we have not sent a 1-RTT packet since.
  bool update_unconfirmed = false;
};

// The previous path after a migration, kept until the new one is validated.
struct PrevPath {
  PathData path;
  ConnectionId rem_cid;  // the destination ID used on it
};

class Connection {
 public:
  explicit Connection(ConnectionParams params);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // ==== Driving ==========================================================================

  // Writes the next datagrams (at most `max_datagrams`, all but the last of one segment
  // size) into `buf`, which the caller passes empty; nothing when there is nothing to send
  // now.
  std::optional<Transmit> poll_transmit(Instant now, size_t max_datagrams,
                                        std::vector<uint8_t>& buf);
  // The earliest armed timer.
  std::optional<Instant> poll_timeout() const { return timers_.next_timeout(); }
  // Runs every timer due at `now`, in the order of `Timer`.
  void handle_timeout(Instant now);
  std::optional<Event> poll();
  std::optional<EndpointEvent> poll_endpoint_event();

  // ==== Application requests =============================================================

  // Closes with an application error; later requests are ignored.
  void close(Instant now, VarInt error_code, Bytes reason);
  // Sends one ack-eliciting packet in the highest space with keys.
  void ping();

  // ==== Streams (src/connection/streams/; handles in streams/stream_handles.h) =========

  // A new stream of ours; nothing when closed or the peer's limit for `dir` is reached.
  std::optional<StreamId> open_stream(Dir dir);
  // The next stream the peer opened that was not handed out yet.
  std::optional<StreamId> accept_stream(Dir dir);
  // Handles for one operation on a stream, valid while the connection is not touched
  // otherwise.
  SendStream send_stream(StreamId id);
  RecvStream recv_stream(StreamId id);
  // The streams state: the receive path's frame handling, the peer's parameters, counters.
  StreamsState& stream_state() { return *stream_state_; }
  const StreamsState& stream_state() const { return *stream_state_; }

  // ==== Loss recovery (RFC 9002) =========================================================

  // An ACK frame arrived in `space`. PROTOCOL_VIOLATION "unsent packet acked" for a number
  // never sent (or deliberately skipped).
  vorn::Result<void, TransportError> on_ack_received(Instant now, SpaceId space,
                                                     const frame::Ack& ack);
  void detect_lost_packets(Instant now, SpaceId space, bool due_to_ack);
  void set_loss_detection_timer(Instant now);
  void on_loss_detection_timeout(Instant now);
  // Earliest loss time over the spaces (Initial first on ties).
  std::optional<std::pair<Instant, SpaceId>> loss_time_and_space() const;
  std::optional<std::pair<Instant, SpaceId>> pto_time_and_space(Instant now) const;
  // The probe timeout of `space` without backoff.
  Duration pto(SpaceId space) const;
  // RFC 9002 §6.2.2.1: always on a server and once closed; on a client once a Handshake or
  // Data packet was acknowledged or the handshake is confirmed.
  bool peer_completed_address_validation() const;
  // Gives back a sent packet's in-flight share to the path generation that sent it.
  void remove_in_flight(const SentPacket& packet);
  // Drops the Initial or Handshake space: keys, timers and everything in flight.
  void discard_space(Instant now, SpaceId space);

  // ==== Keys ==============================================================================

  // Installs the keys of a level; the highest level with keys rises to it.
  void set_space_keys(SpaceId space, crypto::Keys keys);

  // ==== Closing, idle, keep-alive, key phases ============================================

  // Enters Closed with `reason` (sent in every CONNECTION_CLOSE) unless already closed.
  void close_inner(Instant now, Close reason);
  // Ends the connection at once without telling the peer (ConnectionLost and Drained
  // events are queued).
  void kill(ConnectionError reason);
  void close_common();
  void set_close_timer(Instant now);
  void reset_idle_timeout(Instant now, SpaceId space);
  void reset_keep_alive(Instant now);
  // A key update because the current 1-RTT keys have sealed `key_phase_size` packets.
  void force_key_update();
  // Rotates the 1-RTT packet keys: the prepared next generation becomes current and the
  // slot is left empty for the TLS session to prepare the one after it.
  void update_keys(std::optional<std::pair<uint64_t, Instant>> end_packet, bool remote);

  // ==== Reading the record ================================================================

  Side side() const { return side_; }
  const TransportConfig& config() const { return *config_; }
  const State& state() const { return state_; }
  bool is_handshaking() const { return state_.is_handshake(); }
  bool is_closed() const { return state_.is_closed(); }
  bool is_drained() const { return state_.is_drained(); }
  const std::optional<ConnectionError>& error() const { return error_; }
  SpaceId highest_space() const { return highest_space_; }
  // Counters with the path figures filled in.
  ConnectionStats stats() const;

  // The record itself, for the code that extends the connection and for tests.
  PacketSpace& space(SpaceId id) { return spaces_[static_cast<size_t>(id)]; }
  const PacketSpace& space(SpaceId id) const { return spaces_[static_cast<size_t>(id)]; }
  PathData& path() { return path_; }
  const PathData& path() const { return path_; }
  std::optional<PrevPath>& prev_path() { return prev_path_; }
  TimerTable& timers() { return timers_; }
  const TimerTable& timers() const { return timers_; }
  StreamSource& streams() { return *streams_; }
  DatagramState& datagrams() { return datagrams_; }
  PathResponses& path_responses() { return path_responses_; }
  AckFrequencyState& ack_frequency() { return ack_frequency_; }
  const PacketNumberFilter& packet_number_filter() const { return pn_filter_; }
  TransportParameters& peer_params() { return peer_params_; }
  const TransportParameters& peer_params() const { return peer_params_; }
  CidQueue& rem_cids() { return rem_cids_; }
  bool application_limited() const { return application_limited_; }
  uint32_t pto_count() const { return pto_count_; }
  void set_state(State s) { state_ = std::move(s); }
  void set_local_ip(std::optional<IpAddr> ip) { local_ip_ = ip; }
  // The peer advertised min_ack_delay, so it speaks the ACK-frequency extension.
  bool peer_supports_ack_frequency() const { return peer_params_.min_ack_delay.has_value(); }
  // Bytes of a 1-RTT packet besides its frames: first byte, destination ID, packet number
  // (4 bytes when `pn` is absent) and AEAD tag.
  size_t predict_1rtt_overhead(std::optional<uint64_t> pn) const;

 private:
  friend class PacketBuilder;

  // ---- Sending (transmit.cpp, populate.cpp) ----
  struct CanSend {
    bool acks = false;
    bool other = false;
    bool is_empty() const { return !acks && !other; }
  };
  CanSend space_can_send(SpaceId space, size_t frame_space_1rtt) const;
  bool can_send_1rtt(size_t max_size) const;
  std::optional<Transmit> send_path_challenge(Instant now, std::vector<uint8_t>& buf);
  void queue_probe(SpaceId space);
  SentFrames populate_packet(Instant now, SpaceId space, std::vector<uint8_t>& buf,
                             size_t max_size, uint64_t pn);
  // Writes one ACK frame within `max_size`: the highest ranges that fit.
  void populate_acks(Instant now, bool receiving_ecn, SentFrames& sent, SpaceId space,
                     std::vector<uint8_t>& buf, size_t max_size);
  void on_acks_sent(SpaceId space);
  std::optional<Transmit> send_mtu_probe(Instant now, std::vector<uint8_t>& buf);
  size_t tag_len(SpaceId space) const;

  // ---- Loss recovery (loss_recovery.cpp) ----
  void on_packet_acked(Instant now, uint64_t pn, SentPacket packet);
  void process_ecn(Instant now, SpaceId space, uint64_t newly_acked, const EcnCounts& counts,
                   Instant largest_sent_time);
  // Records a sent packet (PacketBuilder::finish_and_track).
  void track_sent(Instant now, SpaceId space, uint64_t pn, SentPacket packet);
  bool has_ack_eliciting_in_flight() const { return path_.in_flight.ack_eliciting != 0; }

  // ==== The record =======================================================================

  // ---- Identity and settings ----
  Side side_;
  std::shared_ptr<const TransportConfig> config_;
  uint32_t version_;
  std::unique_ptr<Rng> rng_;
  // TLS session: added by the TLS glue.

  // ---- Life cycle ----
  State state_;
  std::optional<ConnectionError> error_;
  bool send_close_ = false;  // a CONNECTION_CLOSE goes out on the next transmit
  TimerTable timers_;
  std::optional<Duration> idle_timeout_;
  bool permit_idle_reset_ = true;
  std::deque<Event> events_;
  std::deque<EndpointEvent> endpoint_events_;
  ConnectionStats stats_;

  // ---- Packet spaces and keys ----
  std::array<PacketSpace, 3> spaces_{};
  SpaceId highest_space_ = SpaceId::kInitial;
  std::optional<ZeroRttCrypto> zero_rtt_crypto_;
  bool key_phase_ = false;
  // Packets one 1-RTT key may seal before we update it (set when 1-RTT keys arrive).
  uint64_t key_phase_size_ = UINT64_MAX;
  std::optional<PrevCrypto> prev_crypto_;
  std::optional<crypto::KeyPair<crypto::PacketKey>> next_crypto_;
  PacketNumberFilter pn_filter_;
  uint64_t authenticated_packet_count_ = 0;  // receive path
  uint64_t auth_failure_count_ = 0;          // receive path

  // ---- Connection IDs (the connection-ID handling extends these) ----
  ConnectionId init_cid_;       // destination ID of the client's first Initial
  ConnectionId handshake_cid_;  // our source ID in long headers
  CidQueue rem_cids_;           // destination IDs the peer gave us
  std::optional<ConnectionId> retry_src_cid_;
  Bytes retry_token_;           // client: sent in every Initial
  // Local CID state (issued count, retire-prior-to): added by the connection-ID handling.
  uint64_t local_retire_prior_to_ = 0;

  // ---- Peer ----
  TransportParameters peer_params_;  // defaults until the handshake delivers the peer's

  // ---- Paths ----
  PathData path_;
  std::optional<PrevPath> prev_path_;
  PathResponses path_responses_;
  std::optional<IpAddr> local_ip_;
  bool spin_enabled_ = false;
  bool spin_ = false;
  bool receiving_ecn_ = false;

  // ---- Loss recovery and sending ----
  uint32_t pto_count_ = 0;
  bool application_limited_ = false;
  AckFrequencyState ack_frequency_;
  DatagramState datagrams_;

  // ---- Streams ----
  std::unique_ptr<StreamsState> stream_state_;
  std::unique_ptr<StreamSource> stub_streams_;  // tests only (ConnectionParams::streams)
  // What packet filling and loss recovery use: the streams state, or the stub.
  StreamSource* streams_ = nullptr;
};

}  // namespace ferrule::proto
