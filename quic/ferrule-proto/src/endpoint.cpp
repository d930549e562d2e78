/*
 * Routes incoming datagrams to connections and keeps the tables that make this possible. connect()
 * takes a slot in connections_, reusing freed indices, and registers the connection's local IDs in
 * connection_ids_, or its remote address in connection_remotes_ when IDs are empty, before
 * building the Connection. handle_event() lets a connection ask for new IDs, retire old ones,
 * record the peer's reset token or be drained. Draining removes the connection's ID, address and
 * token entries and frees its slot. handle() looks a datagram up by destination ID, then by
 * address, then by reset token, and answers an unknown short-header packet with a stateless reset
 * when the ID validates.
 */
#include "ferrule/proto/endpoint.h"

#include <algorithm>

#include "ferrule/proto/constant_time.h"
#include "ferrule/proto/crypto/packet_protection.h"
#include "ferrule/proto/crypto/session.h"
#include "ferrule/proto/packet.h"
#include "ferrule/proto/transport_parameters.h"
#include "vorn/oslog/log.h"

namespace ferrule::proto {

namespace {

constexpr std::string_view kLog = "ferrule_proto::endpoint";
// A stateless reset is a short header (1 byte), at least 4 unpredictable bytes and the
// token; we never send one shorter than 5 + 16, and never one as long as what caused it.
constexpr size_t kMinResetPadding = 5;
// Added to kMinResetPadding to give the 25-byte padding floor that stateless_reset uses when the
// inciting packet leaves room for it.
constexpr size_t kMaxCidSizeForPadding = 20;

// Without a seed, system randomness is used; otherwise each seed byte is XORed in after a left
// rotation by 8 bits, so seed {1,2} gives 0x102, byte order matters, and seeds longer than 8 bytes
// wrap around.
std::unique_ptr<Rng> make_rng(const EndpointConfig& c) {
  if (!c.rng_seed) return std::make_unique<SystemRng>();
  uint64_t seed = 0;
  for (size_t i = 0; i < c.rng_seed->size(); ++i) seed = (seed << 8 | seed >> 56) ^ (*c.rng_seed)[i];
  return std::make_unique<SeededRng>(seed);
}

}  // namespace

// A null config is replaced by a default one; rng_ reads *config_, which relies on config_ being
// declared before rng_.
Endpoint::Endpoint(std::shared_ptr<const EndpointConfig> config, bool allow_mtud)
    : config_(config ? std::move(config) : std::make_shared<const EndpointConfig>()),
      allow_mtud_(allow_mtud),
      rng_(make_rng(*config_)) {
  reset_key_ = config_->reset_token_key;
  // Without a configured key, a random 64-byte key is drawn, so reset tokens from one Endpoint
  // instance will not match those of another.
  if (!reset_key_) {
    std::array<uint8_t, 64> key{};
    SystemRng().fill(key);
    reset_key_ = crypto::make_hmac_sha256(key);
  }
  // The factory may return null, in which case the hashed generator is used.
  if (config_->cid_generator_factory) cid_generator_ = config_->cid_generator_factory();
  if (!cid_generator_) cid_generator_ = std::make_unique<HashedConnectionIdGenerator>();
}

// ---- Connections ------------------------------------------------------------------------

vorn::Result<std::pair<ConnectionHandle, std::unique_ptr<Connection>>, ConnectError> Endpoint::connect(
    Instant now, const ClientConfig& config, const SocketAddr& remote, std::string_view server_name) {
  // Refuses to start when the local ID space is nearly used up (see cids_exhausted).
  if (cids_exhausted()) return vorn::err(ConnectError(ConnectError::CidsExhausted{}));
  const auto ip = remote.ip();
  // Port 0 and the all-zero address are rejected as destinations.
  if (remote.port() == 0 || std::all_of(ip.begin(), ip.end(), [](uint8_t b) { return b == 0; })) {
    return vorn::err(ConnectError(ConnectError::InvalidRemoteAddress{remote}));
  }
  const auto& versions = config_->accepted_versions;
  if (std::find(versions.begin(), versions.end(), config.version) == versions.end()) {
    return vorn::err(ConnectError(ConnectError::UnsupportedVersion{}));
  }
  if (!config.crypto) return vorn::err(ConnectError(ConnectError::NoDefaultClientConfig{}));

  size_t index;
  // Reuses the most recently freed slot, so handle indices recur after drain.
  if (!free_.empty()) {
    index = free_.back();
    free_.pop_back();
  } else {
    index = connections_.size();
    connections_.emplace_back();
  }
  const ConnectionHandle handle{index};
  // The slot is fully reset before use, so nothing from a previous connection remains in it.
  connections_[index] = ConnectionMeta{};
  connections_[index]->remote = remote;
  ++open_;

  // The provider's ID, or a random one, serves as both init_cid and rem_cid below.
  const ConnectionId rem_cid = config.initial_dst_cid_provider ? config.initial_dst_cid_provider()
                                                                 : random_initial_dst_cid();
  const ConnectionId loc_cid = new_cid(handle);
  ConnectionMeta& meta = *connections_[index];
  // Sequence 0 is the initial ID; send_new_identifiers continues numbering from cids_issued.
  meta.loc_cids[0] = loc_cid;
  meta.cids_issued = 1;
  // With zero-length IDs the connection can only be found by address; a later connection to the
  // same remote takes over the mapping, and drain erases it only for the handle it names.
  if (loc_cid.empty()) connection_remotes_[remote] = handle;

  // The per-connection generator is seeded from the endpoint's, so a seeded endpoint gives
  // reproducible connections.
  auto conn_rng = std::make_unique<SeededRng>(rng_->next_u64());
  const TransportConfig& transport = *config.transport;
  TransportParameters params =
      TransportParameters::new_client(transport, *config_, cid_generator_->cid_len(), loc_cid, *conn_rng);
  auto session = config.crypto->start_session(config.version, server_name, params);
  // On session failure the slot and its IDs are released through drain before the error is
  // returned.
  if (!session) {
    drain(handle);
    return vorn::err(std::move(session.error()));
  }

  ConnectionParams p;
  p.side = Side::kClient;
  p.config = config.transport;
  p.version = config.version;
  p.init_cid = rem_cid;
  p.loc_cid = loc_cid;
  p.rem_cid = rem_cid;
  p.remote = remote;
  p.allow_mtud = allow_mtud_;
  p.now = now;
  p.rng = std::move(conn_rng);
  p.crypto = std::move(*session);
  p.token_store = config.token_store;
  p.server_name = std::string(server_name);
  // A token stored for this server name is taken and sent with the connection.
  if (config.token_store) {
    if (auto t = config.token_store->take(server_name)) p.token = std::move(*t);
  }
  p.grease_quic_bit = config_->grease_fixed_bit;
  p.cid_lifetime = cid_generator_->cid_lifetime();
  VLOG_TRACE(kLog, "connecting to {} as {}", remote, server_name);
  return std::pair{handle, std::make_unique<Connection>(std::move(p))};
}

ConnectionId Endpoint::new_cid(ConnectionHandle handle) {
  for (;;) {
    ConnectionId cid = cid_generator_->generate_cid();
    if (cid.empty()) return cid;  // zero-length IDs route by address
    // Collisions are retried so that each registered ID maps to exactly one handle.
    if (connection_ids_.contains(cid)) continue;
    connection_ids_.emplace(cid, handle);
    return cid;
  }
}

// Returns an empty event for an unknown or drained handle; otherwise each new ID gets the next
// sequence number and a reset token.
ConnectionEvent Endpoint::send_new_identifiers(Instant now, ConnectionHandle handle, uint64_t count) {
  connection_event::NewIdentifiers ev{{}, now};
  if (handle.index >= connections_.size() || !connections_[handle.index]) return ev;
  for (uint64_t i = 0; i < count; ++i) {
    const ConnectionId cid = new_cid(handle);
    ConnectionMeta& meta = *connections_[handle.index];
    const uint64_t sequence = meta.cids_issued++;
    meta.loc_cids[sequence] = cid;
    // The token depends only on the key and the ID, so stateless_reset can recompute it from a
    // destination ID without storing it.
    ev.ids.push_back(IssuedCid{sequence, cid, make_reset_token(*reset_key_, cid)});
  }
  return ev;
}

std::optional<ConnectionEvent> Endpoint::handle_event(ConnectionHandle handle, EndpointEvent event) {
  // Events for unknown or drained handles are ignored.
  if (handle.index >= connections_.size() || !connections_[handle.index]) return std::nullopt;
  if (auto* need = std::get_if<endpoint_event::NeedIdentifiers>(&event)) {
    return send_new_identifiers(need->now, handle, need->count);
  }
  if (auto* retire = std::get_if<endpoint_event::RetireConnectionId>(&event)) {
    ConnectionMeta& meta = *connections_[handle.index];
    // An unknown sequence is ignored, so a repeated retirement is harmless.
    if (auto it = meta.loc_cids.find(retire->sequence); it != meta.loc_cids.end()) {
      VLOG_TRACE(kLog, "peer retired CID {}: {}", retire->sequence, it->second);
      connection_ids_.erase(it->second);
      meta.loc_cids.erase(it);
    }
    if (retire->allow_more_cids) return send_new_identifiers(retire->now, handle, 1);
    return std::nullopt;
  }
  if (auto* token = std::get_if<endpoint_event::ResetToken>(&event)) {
    // Each connection keeps one peer token, so the previous one is removed first.
    forget_reset_token(handle);
    connections_[handle.index]->reset_token = std::pair{token->remote, token->token};
    // Tokens are grouped by peer address because route_by_reset_token looks them up by the
    // sender's address.
    reset_tokens_[token->remote].emplace_back(token->token, handle);
    return std::nullopt;
  }
  // Any other event kind drains the connection.
  drain(handle);
  return std::nullopt;
}

// Requires a live slot. It removes this handle's entry from its remote's list and drops a list
// left empty, so lookups never meet empty lists.
void Endpoint::forget_reset_token(ConnectionHandle handle) {
  auto& old = connections_[handle.index]->reset_token;
  if (!old) return;
  auto it = reset_tokens_.find(old->first);
  if (it != reset_tokens_.end()) {
    auto& list = it->second;
    std::erase_if(list, [&](const auto& e) { return e.second == handle; });
    if (list.empty()) reset_tokens_.erase(it);
  }
  old.reset();
}

void Endpoint::drain(ConnectionHandle handle) {
  // Draining an unknown or already drained handle does nothing, so it may be called twice.
  if (handle.index >= connections_.size() || !connections_[handle.index]) return;
  forget_reset_token(handle);
  ConnectionMeta& meta = *connections_[handle.index];
  for (const auto& [seq, cid] : meta.loc_cids) connection_ids_.erase(cid);
  // The address mapping is erased only if it still points at this handle, because a newer
  // connection may have taken it over.
  if (auto it = connection_remotes_.find(meta.remote); it != connection_remotes_.end() && it->second == handle) {
    connection_remotes_.erase(it);
  }
  connections_[handle.index].reset();
  free_.push_back(handle.index);
  --open_;
}

bool Endpoint::cids_exhausted() const {
  const size_t len = cid_generator_->cid_len();
  // Only IDs of 1 to 4 bytes are judged. The space counts as exhausted when under a quarter of it
  // is free: for 1 byte, 256 IDs with a limit of 64, so 193 used (63 free) is exhausted and 192 is
  // not. std::min keeps the subtraction from wrapping.
  if (len == 0 || len > 4) return false;
  const uint64_t space = uint64_t{1} << (8 * len);
  const uint64_t used = connection_ids_.size();
  return space - std::min(space, used) < (uint64_t{1} << (8 * len - 2));
}

// ---- Datagrams ----------------------------------------------------------------------------

std::optional<ConnectionHandle> Endpoint::route_by_reset_token(const SocketAddr& remote,
                                                               std::span<const uint8_t> packet) const {
  // A packet shorter than the token plus 5 bytes cannot be a stateless reset.
  if (packet.size() < kResetTokenSize + kMinResetPadding) return std::nullopt;
  auto it = reset_tokens_.find(remote);
  if (it == reset_tokens_.end()) return std::nullopt;
  // A reset carries its token in the last kResetTokenSize bytes.
  const auto tail = packet.last<kResetTokenSize>();
  std::optional<ConnectionHandle> found;
  // Every token is compared, so the time taken says nothing about which one matched.
  for (const auto& [token, handle] : it->second) {
    // A match is where constant_time_ne reports no difference; if several tokens match, the last
    // one wins.
    if (!constant_time_ne(tail, std::span<const uint8_t, kResetTokenSize>(token.bytes))) found = handle;
  }
  return found;
}

std::optional<DatagramEvent> Endpoint::handle(Instant now, const SocketAddr& remote,
                                              std::optional<IpAddr> local_ip, std::optional<EcnCodepoint> ecn,
                                              BytesMut data, std::vector<uint8_t>& buf) {
  // The length is taken before data is moved into the decoder, because stateless_reset needs it to
  // size its answer.
  const size_t datagram_len = data.size();
  // The local ID length tells the decoder where a short header's destination ID ends.
  auto split = PartialDecode::make(std::move(data), cid_generator_->cid_len(), config_->accepted_versions,
                                   config_->grease_fixed_bit);
  if (!split) {
    if (split.error().unsupported_version()) {
      // Version negotiation is a server's answer; a client has nobody to negotiate with.
      VLOG_TRACE(kLog, "dropping packet with unsupported version");
    } else {
      VLOG_TRACE(kLog, "malformed header: {}", split.error().to_string());
    }
    return std::nullopt;
  }
  PartialDecode& packet = split->packet;
  const ConnectionId dst = packet.dst_cid();

  std::optional<ConnectionHandle> handle;
  if (!dst.empty()) {
    if (auto it = connection_ids_.find(dst); it != connection_ids_.end()) handle = it->second;
  } else if (cid_generator_->cid_len() == 0) {
    if (auto it = connection_remotes_.find(remote); it != connection_remotes_.end()) handle = it->second;
  }
  // Only short-header packets are checked against reset tokens, since a reset is built to look
  // like one.
  if (!handle && !packet.has_long_header()) handle = route_by_reset_token(remote, packet.data());
  if (handle) {
    // split->rest holds whatever follows the first packet in the datagram and goes to the same
    // connection.
    return DatagramEvent{DatagramEvent::ToConnection{
        *handle, connection_event::Datagram{now, remote, ecn, std::move(split->packet), std::move(split->rest)}}};
  }

  // Long-header packets that match nothing are dropped and never answered with a reset.
  if (packet.has_long_header()) {
    VLOG_DEBUG(kLog, "dropping long-header packet for unknown connection {} from {}", dst, remote);
    return std::nullopt;
  }
  // Only an ID this endpoint could have issued earns a reset; anything else is noise or a
  // probe and gets no answer.
  if (!cid_generator_->validate(dst)) {
    VLOG_TRACE(kLog, "dropping packet for foreign connection ID {}", dst);
    return std::nullopt;
  }
  if (auto t = stateless_reset(now, datagram_len, remote, local_ip, dst, buf)) return DatagramEvent{*t};
  return std::nullopt;
}

std::optional<Transmit> Endpoint::stateless_reset(Instant now, size_t inciting_len, const SocketAddr& remote,
                                                  std::optional<IpAddr> local_ip, const ConnectionId& dst_cid,
                                                  std::vector<uint8_t>& buf) {
  // Resets are rate-limited to one per min_reset_interval.
  if (last_stateless_reset_ && now < *last_stateless_reset_ + config_->min_reset_interval) {
    VLOG_DEBUG(kLog, "ignoring unexpected packet within minimum stateless reset interval");
    return std::nullopt;
  }
  // The inciting packet must be longer than the smallest reset, so a reset can always be made
  // shorter than it.
  if (inciting_len < 1 + kMinResetPadding + kResetTokenSize) {
    VLOG_DEBUG(kLog, "ignoring unexpected {} byte packet: not larger than minimum stateless reset size",
               inciting_len);
    return std::nullopt;
  }
  // Keeps the reset at least one byte shorter than the inciting packet. With a 16-byte token, a
  // 100-byte packet gives max_padding 83, so padding is 25 plus rng_->below(58); a 40-byte packet
  // gives padding 23 and a 39-byte reset.
  const size_t max_padding = inciting_len - 1 - kResetTokenSize;
  VLOG_DEBUG(kLog, "sending stateless reset for {} to {}", dst_cid, remote);
  // The timestamp is set as soon as a reset is committed, before it is built.
  last_stateless_reset_ = now;
  const size_t lower = kMinResetPadding + kMaxCidSizeForPadding;
  const size_t padding = max_padding > lower ? lower + rng_->below(max_padding - lower) : max_padding;
  // The reset is appended after whatever buf already holds, and the Transmit size counts only the
  // new bytes.
  const size_t start = buf.size();
  buf.resize(start + padding);
  rng_->fill(std::span(buf.data() + start, padding));
  // The first byte becomes 01 followed by six random bits taken from the random byte shifted right
  // by 2, so it reads as a short header with the fixed bit set.
  buf[start] = static_cast<uint8_t>(0x40 | (buf[start] >> 2));
  const ResetToken token = make_reset_token(*reset_key_, dst_cid);
  buf.insert(buf.end(), token.bytes.begin(), token.bytes.end());
  return Transmit{remote, std::nullopt, buf.size() - start, std::nullopt, local_ip};
}

}  // namespace ferrule::proto
