// QUIC packet protection on the TLS 1.3 cipher suites (RFC 9001 §5, §6): key derivation
// with HKDF-Expand-Label, Initial secrets from the version's salt, key updates, the Retry
// integrity tag, HMAC-SHA256 and the AEAD usage limits.
//
// The TLS glue hands a (cipher suite, traffic secret) pair per direction to
// `TrafficSecrets`; everything else here is derived from that.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "ferrule/proto/connection_id.h"
#include "ferrule/proto/crypto/keys.h"
#include "ferrule/proto/side.h"
#include "vorn/result.h"

namespace ferrule::proto::crypto {

// TLS 1.3 cipher suites, by their TLS identifiers.
enum class CipherSuite : uint16_t {
  kAes128GcmSha256 = 0x1301,
  kAes256GcmSha384 = 0x1302,
  kChacha20Poly1305Sha256 = 0x1303,
};
std::optional<CipherSuite> cipher_suite_from_id(uint16_t id);
// Bytes of the suite's hash (and of its traffic secrets), AEAD key and IV.
size_t hash_len(CipherSuite suite);
size_t key_len(CipherSuite suite);
inline constexpr size_t kIvLen = 12;
inline constexpr size_t kTagLen = 16;

// RFC 9001 §6.6, in packets.
struct AeadLimits {
  uint64_t confidentiality;
  uint64_t integrity;
};
AeadLimits aead_limits(CipherSuite suite);

// The TLS variant a QUIC version speaks: drafts 29-32 use the draft-29 salt and Retry
// key; drafts 33, 34 and version 1 those of RFC 9001. Absent for any other version.
enum class Variant : uint8_t { kDraft29, kV1 };
std::optional<Variant> variant_for_version(uint32_t version);

// A traffic secret (up to 48 bytes), wiped when destroyed.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::span<const uint8_t> bytes);
  Secret(const Secret& o) : Secret(o.span()) {}
  Secret& operator=(const Secret& o);
  ~Secret();
  std::span<const uint8_t> span() const { return {bytes_.data(), len_}; }
  size_t size() const { return len_; }

 private:
  std::array<uint8_t, 48> bytes_{};
  size_t len_ = 0;
};

// HKDF-Expand-Label (RFC 8446 §7.1) with the suite's hash; fills `out`.
vorn::Result<void, CryptoError> hkdf_expand_label(CipherSuite suite, std::span<const uint8_t> secret,
                                                  std::string_view label,
                                                  std::span<const uint8_t> context,
                                                  std::span<uint8_t> out);

// The packet key ("quic key", "quic iv") and header key ("quic hp") of one direction.
vorn::Result<std::unique_ptr<PacketKey>, CryptoError> make_packet_key(CipherSuite suite,
                                                                      std::span<const uint8_t> secret);
vorn::Result<std::unique_ptr<HeaderKey>, CryptoError> make_header_key(CipherSuite suite,
                                                                      std::span<const uint8_t> secret);
// The next generation's secret ("quic ku", RFC 9001 §6.1).
vorn::Result<Secret, CryptoError> next_secret(CipherSuite suite, std::span<const uint8_t> secret);

// The secrets of both directions of one level.
struct TrafficSecrets {
  CipherSuite suite = CipherSuite::kAes128GcmSha256;
  Secret client;
  Secret server;

  // Both directions advanced by one key update.
  vorn::Result<TrafficSecrets, CryptoError> next() const;
  // Packet keys with `local` for the given side's sending direction.
  vorn::Result<KeyPair<PacketKey>, CryptoError> packet_keys(Side side) const;
  // Header and packet keys.
  vorn::Result<Keys, CryptoError> keys(Side side) const;
};

// Initial secrets (RFC 9001 §5.2) for the client's first destination connection ID.
vorn::Result<TrafficSecrets, CryptoError> initial_secrets(Variant variant, const ConnectionId& dcid);
vorn::Result<Keys, CryptoError> initial_keys(Variant variant, const ConnectionId& dcid, Side side);

// The Retry integrity tag (RFC 9001 §5.8) over the pseudo-packet built from the original
// destination connection ID and the Retry packet without its tag.
vorn::Result<std::array<uint8_t, kTagLen>, CryptoError> retry_integrity_tag(
    Variant variant, const ConnectionId& orig_dst_cid, std::span<const uint8_t> header,
    std::span<const uint8_t> payload_without_tag);
// Whether the last 16 bytes of `payload` are the right tag (constant-time). A payload
// shorter than a tag is invalid without any cryptographic work.
bool is_valid_retry(Variant variant, const ConnectionId& orig_dst_cid,
                    std::span<const uint8_t> header, std::span<const uint8_t> payload);

// HMAC-SHA256 (stateless-reset tokens, connection-ID generation).
std::unique_ptr<HmacKey> make_hmac_sha256(std::span<const uint8_t> key);

}  // namespace ferrule::proto::crypto
