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
#include "ferrule/proto/connection/cid_state.h"
#include "ferrule/proto/connection/connection_event.h"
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
#include "ferrule/proto/crypto/session.h"
#include "ferrule/proto/ecn.h"
#include "ferrule/proto/packet.h"
#include "ferrule/proto/token_store.h"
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

// What a new connection starts from.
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
  // The TLS session, its ClientHello already written. Absent only in tests that install
  // keys themselves.
  std::unique_ptr<crypto::Session> crypto;
  // Client: where tokens from NEW_TOKEN frames go, under the server name we dialled, and
  // the token our Initial packets carry.
  std::shared_ptr<TokenStore> token_store;
  std::string server_name;
  Bytes token;
  // We advertised grease_quic_bit: packets with the fixed bit cleared are accepted.
  bool grease_quic_bit = true;
  // Lifetime of local connection IDs (the endpoint's generator says; none by default).
  std::optional<Duration> cid_lifetime;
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
  // The oldest received DATAGRAM payload not yet read.
  std::optional<Bytes> recv_datagram();

  // ==== Receiving (receive.cpp) ===========================================================

  // A datagram routed here, or local connection IDs the endpoint issued.
  void handle_event(ConnectionEvent event);
  // One packet of a received datagram, in datagram order.
  void handle_decode(Instant now, const SocketAddr& remote, std::optional<EcnCodepoint> ecn,
                     PartialDecode partial);
  // The frames of a 0-RTT/1-RTT packet, respectively an Initial/Handshake packet.
  vorn::Result<void, TransportError> process_payload(Instant now, const SocketAddr& remote,
                                                     uint64_t number, Packet packet);
  vorn::Result<void, TransportError> process_early_payload(Instant now, Packet packet);
  void on_path_validated();
  void set_key_discard_timer(Instant now, SpaceId space);

  // ==== TLS (crypto_glue.cpp) =============================================================

  // Queues what TLS wants to send as CRYPTO frames and installs keys of new levels.
  void write_crypto();
  // A received CRYPTO frame of `space`, from a packet whose payload was `payload_len`.
  vorn::Result<void, TransportError> read_crypto(SpaceId space, const frame::Crypto& frame,
                                                 size_t payload_len);
  // Keys of a new level; the 1-RTT level also prepares the next key generation.
  void upgrade_crypto(SpaceId space, crypto::Keys keys);
  const crypto::Session* crypto_session() const { return crypto_.get(); }
  // ALPN protocol (and server name) once the handshake negotiated them.
  std::optional<crypto::HandshakeData> handshake_data() const;
  std::optional<std::vector<Bytes>> peer_identity() const;

  // ==== Connection IDs and peer parameters (cids.cpp, peer_params.cpp) ===================

  // Switches to the next remote CID, retiring the current one.
  void update_rem_cid();
  // Reset token of the active remote CID: resets from the path's remote carrying it end
  // the connection.
  void set_reset_token(ResetToken token);
  // Asks the endpoint for the first batch of local IDs once the peer's limit is known.
  void issue_first_cids(Instant now);
  // CID authentication (RFC 9000 §7.3), then set_peer_params.
  vorn::Result<void, TransportError> handle_peer_params(TransportParameters params);
  void set_peer_params(TransportParameters params);
  const std::optional<ResetToken>& peer_reset_token() const { return peer_reset_token_; }
  const CidState& local_cids() const { return local_cids_; }
  std::optional<Duration> idle_timeout() const { return idle_timeout_; }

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

  // ---- Receiving (receive.cpp) ----
  void handle_packet(Instant now, const SocketAddr& remote, std::optional<EcnCodepoint> ecn,
                     std::optional<Packet> packet, bool stateless_reset);
  // Opens the packet in place: its full number, nothing when it did not authenticate, or
  // an error for a packet that authenticated but breaks the rules.
  vorn::Result<std::optional<uint64_t>, TransportError> decrypt_packet(Instant now, Packet& packet);
  void note_authenticated_packet(Instant now, SpaceId space, std::optional<EcnCodepoint> ecn,
                                 std::optional<uint64_t> number, bool spin);
  std::optional<ConnectionError> process_decrypted_packet(Instant now, const SocketAddr& remote,
                                                               std::optional<uint64_t> number,
                                                               Packet packet);
  std::optional<ConnectionError> on_handshake_packet(Instant now, const SocketAddr& remote,
                                                          std::optional<uint64_t> number,
                                                          Packet packet);
  bool accept_retry(Instant now, const Packet& packet);
  vorn::Result<void, TransportError> complete_client_handshake(Instant now);
  void process_closed_packet(Packet packet);
  bool is_stateless_reset(std::span<const uint8_t> packet) const;
  // Records why the connection ended and tells the application, once.
  void set_error(ConnectionError e);
  void on_new_identifiers(Instant now, std::vector<IssuedCid> ids);
  // The next 1-RTT key generation from TLS (after 1-RTT keys arrive and every update).
  void prepare_next_1rtt_keys();
  vorn::Result<void, TransportError> on_new_connection_id(const frame::NewConnectionId& f);
  vorn::Result<void, TransportError> on_datagram_frame(Bytes data);
  // STREAM and the stream and flow-control frames (receive_streams.cpp).
  vorn::Result<void, TransportError> on_stream_frame(Instant now, const Frame& frame, size_t payload_len);
  // After a packet's frames: stream credit that became due.
  void after_stream_frames();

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
  std::unique_ptr<crypto::Session> crypto_;
  bool grease_quic_bit_ = true;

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

  // ---- Connection IDs ----
  ConnectionId init_cid_;       // destination ID of the client's first Initial
  ConnectionId handshake_cid_;  // our source ID in long headers
  CidQueue rem_cids_;           // destination IDs the peer gave us
  std::optional<ConnectionId> retry_src_cid_;
  Bytes retry_token_;           // client: sent in every Initial
  // The source ID the peer uses in long headers, and the one of its first Initial.
  ConnectionId peer_handshake_cid_;
  std::optional<ConnectionId> peer_first_src_cid_;
  // Token of the active remote CID, only ever one the peer gave us.
  std::optional<ResetToken> peer_reset_token_;
  CidState local_cids_;
  uint64_t local_retire_prior_to_ = 0;
  // Client: NEW_TOKEN tokens are kept here under the name we dialled.
  std::shared_ptr<TokenStore> token_store_;
  std::string server_name_;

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
