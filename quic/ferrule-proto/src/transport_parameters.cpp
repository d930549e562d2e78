/*
 * Encodes and decodes the transport parameters block as a sequence of identifier, length and body
 * triples. kOrder gives each parameter a fixed index, and kNames holds the matching debug names.
 * The first eleven indices are plain varints, handled generically through the member pointers in
 * kVarintParams; the rest go through a switch. new_client fills the fields from the configs and
 * shuffles the write order, and write emits in that order while leaving out defaults and absent
 * values. read rejects bad lengths and duplicates as malformed, then checks ranges and side
 * restrictions as illegal values.
 */
#include "ferrule/proto/transport_parameters.h"

#include <algorithm>
#include <utility>

#include "ferrule/proto/coding.h"
#include "ferrule/proto/config.h"
#include "vorn/oslog/log.h"

namespace ferrule::proto {

namespace {

constexpr std::string_view kLogTarget = "ferrule_proto::transport_parameters";

using Id = TransportParameterId;

// write sends indices below the size of kVarintParams to that table and all other indices to the
// switch on this array. The first eleven positions here must therefore name the same parameters,
// in the same order, as kVarintParams.
constexpr Id kOrder[kTransportParameterCount] = {
    Id::kMaxIdleTimeout,
    Id::kMaxUdpPayloadSize,
    Id::kInitialMaxData,
    Id::kInitialMaxStreamDataBidiLocal,
    Id::kInitialMaxStreamDataBidiRemote,
    Id::kInitialMaxStreamDataUni,
    Id::kInitialMaxStreamsBidi,
    Id::kInitialMaxStreamsUni,
    Id::kAckDelayExponent,
    Id::kMaxAckDelay,
    Id::kActiveConnectionIdLimit,
    Id::kReservedTransportParameter,
    Id::kStatelessResetToken,
    Id::kDisableActiveMigration,
    Id::kMaxDatagramFrameSize,
    Id::kPreferredAddress,
    Id::kOriginalDestinationConnectionId,
    Id::kInitialSourceConnectionId,
    Id::kRetrySourceConnectionId,
    Id::kGreaseQuicBit,
    Id::kMinAckDelayDraft07,
};

// This array runs parallel to kOrder: debug_name returns the entry at the same index.
constexpr std::string_view kNames[kTransportParameterCount] = {
    "MaxIdleTimeout",
    "MaxUdpPayloadSize",
    "InitialMaxData",
    "InitialMaxStreamDataBidiLocal",
    "InitialMaxStreamDataBidiRemote",
    "InitialMaxStreamDataUni",
    "InitialMaxStreamsBidi",
    "InitialMaxStreamsUni",
    "AckDelayExponent",
    "MaxAckDelay",
    "ActiveConnectionIdLimit",
    "ReservedTransportParameter",
    "StatelessResetToken",
    "DisableActiveMigration",
    "MaxDatagramFrameSize",
    "PreferredAddress",
    "OriginalDestinationConnectionId",
    "InitialSourceConnectionId",
    "RetrySourceConnectionId",
    "GreaseQuicBit",
    "MinAckDelayDraft07",
};

// The eleven plain varint parameters (indices 0-10) with their defaults.
struct VarintParam {
  Id id;
  // A member pointer lets read and write reach the field without a separate case per parameter.
  VarInt TransportParameters::*field;
  // write leaves the parameter out when the field equals this value; for example, a
  // max_udp_payload_size of 65527 is never written.
  uint64_t default_value;
};
constexpr VarintParam kVarintParams[] = {
    {Id::kMaxIdleTimeout, &TransportParameters::max_idle_timeout, 0},
    {Id::kMaxUdpPayloadSize, &TransportParameters::max_udp_payload_size, 65527},
    {Id::kInitialMaxData, &TransportParameters::initial_max_data, 0},
    {Id::kInitialMaxStreamDataBidiLocal, &TransportParameters::initial_max_stream_data_bidi_local, 0},
    {Id::kInitialMaxStreamDataBidiRemote, &TransportParameters::initial_max_stream_data_bidi_remote, 0},
    {Id::kInitialMaxStreamDataUni, &TransportParameters::initial_max_stream_data_uni, 0},
    {Id::kInitialMaxStreamsBidi, &TransportParameters::initial_max_streams_bidi, 0},
    {Id::kInitialMaxStreamsUni, &TransportParameters::initial_max_streams_uni, 0},
    {Id::kAckDelayExponent, &TransportParameters::ack_delay_exponent, 3},
    {Id::kMaxAckDelay, &TransportParameters::max_ack_delay, 25},
    {Id::kActiveConnectionIdLimit, &TransportParameters::active_connection_id_limit, 2},
};

// A linear search over the eleven entries. Any identifier that is not a plain varint parameter
// yields null, and read then falls through to its switch.
const VarintParam* find_varint_param(uint64_t id) {
  for (const auto& p : kVarintParams) {
    if (static_cast<uint64_t>(p.id) == id) return &p;
  }
  return nullptr;
}

void write_id(std::vector<uint8_t>& out, Id id) { write_var(out, static_cast<uint64_t>(id)); }

// The length field is the encoded size of the varint itself. For example, an initial_max_data of
// 1000 is written as the id, then 2, then the two-byte varint.
void write_varint_param(std::vector<uint8_t>& out, Id id, VarInt v) {
  write_id(out, id);
  write_var(out, v.size());
  v.encode(out);
}

void write_cid_param(std::vector<uint8_t>& out, Id id, const std::optional<ConnectionId>& cid) {
  // An absent ID writes nothing, while a present but empty ID writes a zero-length body.
  if (!cid) return;
  write_id(out, id);
  write_var(out, cid->size());
  write_bytes(out, cid->span());
}

// The address of one family, or absent when it is all zero with port 0.
template <class A>
std::optional<A> present(const A& a) {
  // write encodes a missing family as this all-zero form, so read turns it back into an absent
  // family.
  bool zero = a.port == 0 && std::all_of(a.ip.begin(), a.ip.end(), [](uint8_t b) { return b == 0; });
  if (zero) return std::nullopt;
  return a;
}

// Parses a fixed layout: a 4-byte IPv4 address and 2-byte port, a 16-byte IPv6 address and 2-byte
// port, a 1-byte connection ID length, the ID, then the reset token. Every short read is
// malformed.
vorn::Result<PreferredAddress, TransportParameterError> read_preferred_address(Reader r) {
  const auto malformed = vorn::err(TransportParameterError::kMalformed);
  SocketAddressV4 v4;
  SocketAddressV6 v6;
  auto ip4 = r.take(4);
  if (!ip4) return malformed;
  std::copy(ip4->begin(), ip4->end(), v4.ip.begin());
  auto port4 = r.get_u16();
  if (!port4) return malformed;
  v4.port = *port4;
  auto ip6 = r.take(16);
  if (!ip6) return malformed;
  std::copy(ip6->begin(), ip6->end(), v6.ip.begin());
  auto port6 = r.get_u16();
  if (!port6) return malformed;
  v6.port = *port6;
  auto cid_len = r.get_u8();
  if (!cid_len || *cid_len > kMaxCidSize) return malformed;
  auto cid = r.take(*cid_len);
  if (!cid) return malformed;
  auto token = r.take(kResetTokenSize);
  if (!token) return malformed;
  if (r.has_remaining()) return malformed;  // the structure must fill its stated length
  PreferredAddress pa{present(v4), present(v6), ConnectionId(*cid),
                      ResetToken::from(token->first<kResetTokenSize>())};
  // Two zeroed families parse correctly but carry no address, so this is an illegal value rather
  // than a malformed one.
  if (!pa.address_v4 && !pa.address_v6) return vorn::err(TransportParameterError::kIllegalValue);
  return pa;
}

// One varint that fills the parameter body exactly.
std::optional<uint64_t> read_exact_varint(std::span<const uint8_t> body) {
  Reader r(body);
  auto v = r.get_var();
  if (!v || r.has_remaining()) return std::nullopt;
  return *v;
}

}  // namespace

// No bounds check is done here: index must be below kTransportParameterCount.
TransportParameterId transport_parameter_at(size_t index) { return kOrder[index]; }

std::string_view debug_name(TransportParameterId id) {
  for (size_t i = 0; i < kTransportParameterCount; ++i) {
    if (kOrder[i] == id) return kNames[i];
  }
  // Identifiers not listed in kOrder get this name.
  return "ReservedTransportParameter";
}

std::string_view to_string(TransportParameterError e) {
  return e == TransportParameterError::kMalformed ? "malformed" : "illegal value";
}

TransportError to_transport_error(TransportParameterError e) {
  return TransportError::transport_parameter_error(std::string(to_string(e)));
}

ReservedTransportParameter ReservedTransportParameter::random(Rng& rng) {
  // Picks an identifier of the form 31 * N + 27. Rounding r down to a multiple of 31 and adding 27
  // keeps the result below 2^62, because r is below 2^62 - 27. For example, r = 100 gives 31 * 3 +
  // 27 = 120.
  const uint64_t r = rng.below((uint64_t{1} << 62) - 27);
  ReservedTransportParameter p;
  p.id = VarInt::from_u64_bounded(31 * (r / 31) + 27);
  // The payload is 0 to 15 random bytes; only the first payload_len bytes of the array are filled
  // and later written.
  p.payload_len = static_cast<uint8_t>(rng.below(16));
  rng.fill(std::span(p.payload.data(), p.payload_len));
  return p;
}

// Only initial_src_cid is set among the connection IDs, and the server-only parameters stay unset;
// read on a server rejects those parameters.
TransportParameters TransportParameters::new_client(const TransportConfig& transport,
                                                    const EndpointConfig& endpoint,
                                                    size_t local_cid_len,
                                                    const ConnectionId& initial_src_cid, Rng& rng) {
  TransportParameters p;
  p.initial_src_cid = initial_src_cid;
  p.initial_max_streams_bidi = transport.initial_max_streams_bidi;
  p.initial_max_streams_uni = transport.initial_max_streams_uni;
  p.initial_max_data = transport.connection_receive_window;
  p.initial_max_stream_data_bidi_local = transport.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = transport.stream_receive_window;
  p.initial_max_stream_data_uni = transport.stream_receive_window;
  p.max_udp_payload_size = endpoint.max_udp_payload;
  // Without an idle timeout, the field keeps a default-constructed VarInt.
  p.max_idle_timeout = transport.max_idle_timeout ? transport.max_idle_timeout->value() : VarInt();
  p.disable_active_migration = false;
  // The limit is two when local IDs are zero length and five otherwise. Two is also the smallest
  // limit read accepts.
  p.active_connection_id_limit = VarInt::from_u32(local_cid_len == 0 ? 2 : 5);
  if (transport.datagram_receive_buffer) {
    // The advertised frame size is capped at 65535 even when the receive buffer is larger, as with
    // the 1,250,000-byte default.
    p.max_datagram_frame_size =
        VarInt::from_u64_bounded(std::min<uint64_t>(*transport.datagram_receive_buffer, 65535));
  }
  p.grease_quic_bit = endpoint.grease_fixed_bit;
  p.min_ack_delay = VarInt::from_u32(1000);  // the 1 ms timer granularity
  p.grease_transport_parameter = ReservedTransportParameter::random(rng);

  // A Fisher–Yates shuffle of the indices 0 to kTransportParameterCount - 1. Each step swaps
  // position i with a random position from 0 to i, so every order is equally likely when rng.below
  // is uniform.
  std::array<uint8_t, kTransportParameterCount> order;
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint8_t>(i);
  for (size_t i = order.size() - 1; i > 0; --i) {
    std::swap(order[i], order[rng.below(i + 1)]);
  }
  p.write_order = order;
  return p;
}

void TransportParameters::write(std::vector<uint8_t>& out) const {
  for (size_t k = 0; k < kTransportParameterCount; ++k) {
    // Without write_order, the fixed kOrder sequence is used.
    const size_t index = write_order ? (*write_order)[k] : k;
    // Skips out-of-range entries in an order set by a caller.
    if (index >= kTransportParameterCount) continue;
    if (index < std::size(kVarintParams)) {
      const auto& vp = kVarintParams[index];
      VarInt v = this->*vp.field;
      if (v.into_inner() != vp.default_value) write_varint_param(out, vp.id, v);
      continue;
    }
    switch (kOrder[index]) {
      case Id::kReservedTransportParameter:
        if (grease_transport_parameter) {
          const auto& g = *grease_transport_parameter;
          // The grease parameter is written under its own random identifier, not
          // kReservedTransportParameter, with payload_len as the body length.
          g.id.encode(out);
          write_var(out, g.payload_len);
          write_bytes(out, std::span(g.payload.data(), g.payload_len));
        }
        break;
      case Id::kStatelessResetToken:
        if (stateless_reset_token) {
          write_id(out, Id::kStatelessResetToken);
          write_var(out, kResetTokenSize);
          write_bytes(out, stateless_reset_token->span());
        }
        break;
      case Id::kDisableActiveMigration:
        if (disable_active_migration) {
          write_id(out, Id::kDisableActiveMigration);
          // Flag parameters carry an empty body; their presence alone is the value, as read
          // expects.
          write_var(out, 0);
        }
        break;
      case Id::kMaxDatagramFrameSize:
        if (max_datagram_frame_size) write_varint_param(out, Id::kMaxDatagramFrameSize, *max_datagram_frame_size);
        break;
      case Id::kPreferredAddress:
        if (preferred_address) {
          const auto& pa = *preferred_address;
          write_id(out, Id::kPreferredAddress);
          // The declared length comes from wire_size and must equal the number of bytes written
          // below.
          write_var(out, pa.wire_size());
          // A missing family is written as an all-zero address and port, which present() turns
          // back into absent on read.
          const SocketAddressV4 v4 = pa.address_v4.value_or(SocketAddressV4{});
          const SocketAddressV6 v6 = pa.address_v6.value_or(SocketAddressV6{});
          write_bytes(out, v4.ip);
          write_u16(out, v4.port);
          write_bytes(out, v6.ip);
          write_u16(out, v6.port);
          write_u8(out, static_cast<uint8_t>(pa.connection_id.size()));
          write_bytes(out, pa.connection_id.span());
          write_bytes(out, pa.stateless_reset_token.span());
        }
        break;
      case Id::kOriginalDestinationConnectionId:
        write_cid_param(out, Id::kOriginalDestinationConnectionId, original_dst_cid);
        break;
      case Id::kInitialSourceConnectionId:
        write_cid_param(out, Id::kInitialSourceConnectionId, initial_src_cid);
        break;
      case Id::kRetrySourceConnectionId:
        write_cid_param(out, Id::kRetrySourceConnectionId, retry_src_cid);
        break;
      case Id::kGreaseQuicBit:
        if (grease_quic_bit) {
          write_id(out, Id::kGreaseQuicBit);
          write_var(out, 0);
        }
        break;
      case Id::kMinAckDelayDraft07:
        if (min_ack_delay) write_varint_param(out, Id::kMinAckDelayDraft07, *min_ack_delay);
        break;
      default:
        break;
    }
  }
}

// Parameters left absent keep the values a default-constructed TransportParameters holds, and the
// final range checks cover those values too.
vorn::Result<TransportParameters, TransportParameterError> TransportParameters::read(
    Side receiver, std::span<const uint8_t> in) {
  const auto malformed = vorn::err(TransportParameterError::kMalformed);
  const auto illegal = vorn::err(TransportParameterError::kIllegalValue);
  TransportParameters p;
  // Tracks duplicates with one flag per kVarintParams entry, indexed by the entry's position in
  // that table.
  bool seen[std::size(kVarintParams)] = {};
  bool seen_reset_token = false, seen_migration = false, seen_datagram = false;
  bool seen_odcid = false, seen_iscid = false, seen_rscid = false;

  Reader r(in);
  while (r.has_remaining()) {
    auto id = r.get_var();
    if (!id) return malformed;
    auto len = r.get_var();
    // The length is checked against what remains first, so the take below cannot fail; the
    // unchecked dereference relies on this.
    if (!len || *len > r.remaining()) return malformed;
    const std::span<const uint8_t> body = *r.take(static_cast<size_t>(*len));

    if (const VarintParam* vp = find_varint_param(*id)) {
      const size_t index = static_cast<size_t>(vp - kVarintParams);
      auto v = read_exact_varint(body);
      // Rejects trailing bytes, a body whose length differs from varint_size of the value, and a
      // second occurrence of the same parameter.
      if (!v || body.size() != varint_size(*v) || seen[index]) return malformed;
      seen[index] = true;
      p.*vp->field = VarInt::from_u64_bounded(*v);
      continue;
    }
    switch (static_cast<Id>(*id)) {
      case Id::kOriginalDestinationConnectionId:
      case Id::kInitialSourceConnectionId:
      case Id::kRetrySourceConnectionId: {
        // The target is chosen by raw identifier: 0x00 is the original destination ID, 0x0f the
        // initial source ID, and the remaining case the retry source ID.
        bool& seen_cid = *id == 0x00 ? seen_odcid : *id == 0x0f ? seen_iscid : seen_rscid;
        auto& field = *id == 0x00 ? p.original_dst_cid : *id == 0x0f ? p.initial_src_cid : p.retry_src_cid;
        // An empty body is accepted as an empty ID; only the length and repetition are checked
        // here.
        if (body.size() > kMaxCidSize || seen_cid) return malformed;
        seen_cid = true;
        field = ConnectionId(body);
        break;
      }
      case Id::kStatelessResetToken:
        if (body.size() != kResetTokenSize || seen_reset_token) return malformed;
        seen_reset_token = true;
        p.stateless_reset_token = ResetToken::from(body.first<kResetTokenSize>());
        break;
      case Id::kDisableActiveMigration:
        if (!body.empty() || seen_migration) return malformed;
        seen_migration = true;
        p.disable_active_migration = true;
        break;
      case Id::kPreferredAddress: {
        // The already-set optional serves as the duplicate check. Errors from the nested parse are
        // passed on unchanged, so either error kind can come back.
        if (p.preferred_address) return malformed;
        auto pa = read_preferred_address(Reader(body));
        if (!pa) return vorn::err(pa.error());
        p.preferred_address = *pa;
        break;
      }
      case Id::kMaxDatagramFrameSize: {
        // Eight bytes is the longest varint encoding, so a longer body cannot be a single varint.
        if (body.size() > 8 || seen_datagram) return malformed;
        seen_datagram = true;
        Reader vr(body);
        auto v = vr.get_var();
        if (!v) {
          VLOG_ERROR(kLogTarget, "Failed to decode max_datagram_frame_size: {}", v.error().message());
          return malformed;
        }
        if (vr.has_remaining()) return malformed;
        p.max_datagram_frame_size = VarInt::from_u64_bounded(*v);
        break;
      }
      case Id::kGreaseQuicBit:
        if (!body.empty()) return malformed;
        // A repeat simply sets the flag again.
        p.grease_quic_bit = true;
        break;
      case Id::kMinAckDelayDraft07: {
        Reader vr(body);
        auto v = vr.get_var();
        if (!v) {
          VLOG_ERROR(kLogTarget, "Failed to decode min_ack_delay: {}", v.error().message());
          return malformed;
        }
        if (vr.has_remaining()) return malformed;
        // A repeated value replaces the earlier one.
        p.min_ack_delay = VarInt::from_u64_bounded(*v);
        break;
      }
      default:
        // Unknown and reserved identifiers are skipped.
        break;
    }
  }

  // These checks run after the loop so they also cover absent parameters. An ack_delay_exponent of
  // 21, a max_ack_delay of 16384 or more, an active_connection_id_limit of 1, a
  // max_udp_payload_size of 1199, or more than 2^60 streams of either kind makes the whole block
  // illegal.
  if (p.ack_delay_exponent.into_inner() > 20 || p.max_ack_delay.into_inner() >= (uint64_t{1} << 14) ||
      p.active_connection_id_limit.into_inner() < 2 || p.max_udp_payload_size.into_inner() < 1200 ||
      p.initial_max_streams_bidi.into_inner() > (uint64_t{1} << 60) ||
      p.initial_max_streams_uni.into_inner() > (uint64_t{1} << 60)) {
    return illegal;
  }
  // min_ack_delay is in microseconds and max_ack_delay in milliseconds, hence the factor of 1000.
  // With a max_ack_delay of 25, any min_ack_delay up to 25000 passes.
  if (p.min_ack_delay && p.min_ack_delay->into_inner() > p.max_ack_delay.into_inner() * 1000) {
    return illegal;
  }
  // Only a server sends these parameters, so a server that receives any of them from its peer
  // returns an illegal value.
  if (receiver == Side::kServer && (p.original_dst_cid || p.preferred_address || p.retry_src_cid ||
                                    p.stateless_reset_token)) {
    return illegal;
  }
  if (p.preferred_address && p.preferred_address->connection_id.empty()) return illegal;
  return p;
}

}  // namespace ferrule::proto
