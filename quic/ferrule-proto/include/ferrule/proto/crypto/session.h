// The TLS handshake as a connection sees it (RFC 9001 §4): CRYPTO bytes go in per
// encryption level, handshake bytes to send come out per level, and the keys of each new
// level are handed over once both directions are known. `ClientConfig` starts one
// `Session` per connection; the GnuTLS implementation is in tls.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ferrule/proto/bytes.h"
#include "ferrule/proto/connect_error.h"
#include "ferrule/proto/connection_id.h"
#include "ferrule/proto/crypto/keys.h"
#include "ferrule/proto/side.h"
#include "ferrule/proto/space_id.h"
#include "ferrule/proto/transport_error.h"
#include "ferrule/proto/transport_parameters.h"
#include "vorn/result.h"

namespace ferrule::proto::crypto {

// What the handshake negotiated, available once the ALPN protocol is known.
struct HandshakeData {
  std::optional<Bytes> protocol;          // the ALPN protocol
  std::optional<std::string> server_name;  // always absent on a client
};

// The exporter refused (no handshake yet, empty output, library failure).
struct ExportKeyingMaterialError {
  std::string to_string() const { return "export_keying_material failed"; }
};

class Session {
 public:
  virtual ~Session() = default;

  // The Initial keys (RFC 9001 §5.2) for the client's first destination ID; `local` is
  // this side's sending direction.
  virtual vorn::Result<Keys, CryptoError> initial_keys(const ConnectionId& dst_cid,
                                                       Side side) const = 0;
  // Absent until the ALPN protocol is known (or the handshake is over).
  virtual std::optional<HandshakeData> handshake_data() const = 0;
  // The peer's certificate chain (DER, leaf first), when it sent one.
  virtual std::optional<std::vector<Bytes>> peer_identity() const = 0;
  // The 0-RTT keys (client: sending only). Early data is never offered here: absent.
  virtual std::optional<Keys> early_crypto() const { return std::nullopt; }
  // Client: whether the server accepted early data; absent on a server.
  virtual std::optional<bool> early_data_accepted() const = 0;
  virtual bool is_handshaking() const = 0;

  // Feeds in-order CRYPTO bytes received at `level`. True exactly once: on the call that
  // makes the handshake data available. A TLS failure is a CRYPTO_ERROR (0x100 + alert).
  virtual vorn::Result<bool, TransportError> read_handshake(SpaceId level,
                                                            std::span<const uint8_t> data) = 0;
  // The peer's transport parameters once TLS received them; a decode failure is a
  // TRANSPORT_PARAMETER_ERROR.
  virtual std::optional<vorn::Result<TransportParameters, TransportError>>
  transport_parameters() const = 0;
  // Appends the handshake bytes TLS wants to send at `level`. When nothing more is waiting
  // at `level` and TLS has moved past it, returns the keys of the next level (Handshake,
  // then Data), each once. Bytes of a level always come out before the keys of the next,
  // so that a Finished message is sent at the level it belongs to.
  virtual std::optional<Keys> write_handshake(SpaceId level, std::vector<uint8_t>& out) = 0;
  // The 1-RTT packet keys of the generation after the last one handed out (RFC 9001 §6);
  // absent before the 1-RTT keys exist. Header keys never change.
  virtual std::optional<KeyPair<PacketKey>> next_1rtt_keys() = 0;
  // Whether the Retry's integrity tag (its payload's last 16 bytes) is right for the
  // original destination ID (RFC 9001 §5.8).
  virtual bool is_valid_retry(const ConnectionId& orig_dst_cid, std::span<const uint8_t> header,
                              std::span<const uint8_t> payload) const = 0;
  // The TLS exporter (RFC 8446 §7.5).
  virtual vorn::Result<void, ExportKeyingMaterialError> export_keying_material(
      std::span<uint8_t> out, std::string_view label, std::span<const uint8_t> context) const = 0;
};

// Starts the TLS side of new client connections; shared by every connection of a client
// configuration, immutable once made.
class ClientConfig {
 public:
  virtual ~ClientConfig() = default;
  // `params` are this side's transport parameters, sent in the ClientHello. Fails with
  // UnsupportedVersion for a version without a TLS variant and InvalidServerName for a
  // name that is neither a DNS name nor an IP address.
  virtual vorn::Result<std::unique_ptr<Session>, ConnectError> start_session(
      uint32_t version, std::string_view server_name, const TransportParameters& params) const = 0;
};

}  // namespace ferrule::proto::crypto
