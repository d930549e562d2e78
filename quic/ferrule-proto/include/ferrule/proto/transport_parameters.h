// The transport parameters both ends advertise inside the TLS handshake (RFC 9000 §7.4,
// §18; RFC 9001 §8.2): the record, the client's own parameters, their encoding and the
// decoding and validation of the peer's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ferrule/proto/connection_id.h"
#include "ferrule/proto/random.h"
#include "ferrule/proto/reset_token.h"
#include "ferrule/proto/side.h"
#include "ferrule/proto/transport_error.h"
#include "ferrule/proto/varint.h"
#include "vorn/result.h"

namespace ferrule::proto {

struct TransportConfig;
struct EndpointConfig;

// The supported identifiers, in their canonical order (the encoding order when no
// write order is given). The reserved (grease) identifiers 31 N + 27 have index 11.
enum class TransportParameterId : uint64_t {
  kMaxIdleTimeout = 0x01,
  kMaxUdpPayloadSize = 0x03,
  kInitialMaxData = 0x04,
  kInitialMaxStreamDataBidiLocal = 0x05,
  kInitialMaxStreamDataBidiRemote = 0x06,
  kInitialMaxStreamDataUni = 0x07,
  kInitialMaxStreamsBidi = 0x08,
  kInitialMaxStreamsUni = 0x09,
  kAckDelayExponent = 0x0a,
  kMaxAckDelay = 0x0b,
  kActiveConnectionIdLimit = 0x0e,
  kReservedTransportParameter = 0x1b,  // any 31 N + 27
  kStatelessResetToken = 0x02,
  kDisableActiveMigration = 0x0c,
  kMaxDatagramFrameSize = 0x20,
  kPreferredAddress = 0x0d,
  kOriginalDestinationConnectionId = 0x00,
  kInitialSourceConnectionId = 0x0f,
  kRetrySourceConnectionId = 0x10,
  kGreaseQuicBit = 0x2ab2,
  kMinAckDelayDraft07 = 0xff04de1b,
};
inline constexpr size_t kTransportParameterCount = 21;
// The identifier at a canonical index (0 to 20).
TransportParameterId transport_parameter_at(size_t index);
// "MaxIdleTimeout", "ReservedTransportParameter", ...
std::string_view debug_name(TransportParameterId id);

// A decode failure; both become TRANSPORT_PARAMETER_ERROR with the text as reason.
enum class TransportParameterError : uint8_t { kMalformed, kIllegalValue };
std::string_view to_string(TransportParameterError e);  // "malformed" / "illegal value"
TransportError to_transport_error(TransportParameterError e);

struct SocketAddressV4 {
  std::array<uint8_t, 4> ip{};
  uint16_t port = 0;
  friend bool operator==(const SocketAddressV4&, const SocketAddressV4&) = default;
};
struct SocketAddressV6 {
  std::array<uint8_t, 16> ip{};
  uint16_t port = 0;
  friend bool operator==(const SocketAddressV6&, const SocketAddressV6&) = default;
};

// A server's preferred address (RFC 9000 §18.2). A family the server has no address for
// is absent (all zero with port 0 on the wire).
struct PreferredAddress {
  std::optional<SocketAddressV4> address_v4;
  std::optional<SocketAddressV6> address_v6;
  ConnectionId connection_id;
  ResetToken stateless_reset_token;

  size_t wire_size() const { return 4 + 2 + 16 + 2 + 1 + connection_id.size() + kResetTokenSize; }
  friend bool operator==(const PreferredAddress&, const PreferredAddress&) = default;
};

// A parameter with a reserved identifier, sent so that peers keep ignoring unknown ones.
struct ReservedTransportParameter {
  VarInt id;  // 31 N + 27
  uint8_t payload_len = 0;  // 0 to 15
  std::array<uint8_t, 15> payload{};

  static ReservedTransportParameter random(Rng& rng);
  friend bool operator==(const ReservedTransportParameter&, const ReservedTransportParameter&) = default;
};

struct TransportParameters {
  VarInt max_idle_timeout = VarInt::from_u32(0);  // ms; 0: none
  VarInt max_udp_payload_size = VarInt::from_u32(65527);
  VarInt initial_max_data = VarInt::from_u32(0);
  VarInt initial_max_stream_data_bidi_local = VarInt::from_u32(0);
  VarInt initial_max_stream_data_bidi_remote = VarInt::from_u32(0);
  VarInt initial_max_stream_data_uni = VarInt::from_u32(0);
  VarInt initial_max_streams_bidi = VarInt::from_u32(0);
  VarInt initial_max_streams_uni = VarInt::from_u32(0);
  VarInt ack_delay_exponent = VarInt::from_u32(3);
  VarInt max_ack_delay = VarInt::from_u32(25);  // ms
  VarInt active_connection_id_limit = VarInt::from_u32(2);
  // Absent unless the server sent one: never stood in for by 16 zero bytes.
  std::optional<ResetToken> stateless_reset_token;
  bool disable_active_migration = false;
  std::optional<VarInt> max_datagram_frame_size;
  std::optional<PreferredAddress> preferred_address;
  std::optional<ConnectionId> original_dst_cid;
  std::optional<ConnectionId> initial_src_cid;
  std::optional<ConnectionId> retry_src_cid;
  bool grease_quic_bit = false;
  std::optional<VarInt> min_ack_delay;  // microseconds

  // The encoding order (a permutation of the 21 canonical indices); absent: canonical.
  std::optional<std::array<uint8_t, kTransportParameterCount>> write_order;
  std::optional<ReservedTransportParameter> grease_transport_parameter;

  // What a new client connection advertises. `local_cid_len` is the length of the
  // connection IDs this side issues; the write order and the reserved parameter are drawn
  // from `rng`.
  static TransportParameters new_client(const TransportConfig& transport,
                                        const EndpointConfig& endpoint, size_t local_cid_len,
                                        const ConnectionId& initial_src_cid, Rng& rng);

  // Appends the encoding. Varint parameters equal to their default are left out.
  void write(std::vector<uint8_t>& out) const;

  // Decodes and validates the parameters `receiver` got from its peer. Every parameter is
  // read within exactly its stated length.
  static vorn::Result<TransportParameters, TransportParameterError> read(Side receiver,
                                                                         std::span<const uint8_t> in);

  friend bool operator==(const TransportParameters&, const TransportParameters&) = default;
};

}  // namespace ferrule::proto
