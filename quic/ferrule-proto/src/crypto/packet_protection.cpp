/*
 * Derives QUIC packet and header protection keys from TLS traffic secrets with HKDF-Expand-Label,
 * builds Initial secrets from the destination connection ID and a per-variant salt, and computes
 * and checks Retry integrity tags. Derivation runs from a TrafficSecrets pair through
 * make_packet_key and make_header_key into GnuTLS-backed key objects, and keys() arranges these
 * per Side. next() advances both secrets one generation for a key update. Derived key bytes on the
 * stack are wiped with gnutls_memset once a key object or Secret has been built from them.
 */
#include "ferrule/proto/crypto/packet_protection.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cstring>
#include <vector>

#include "crypto/gnutls_keys.h"

namespace ferrule::proto::crypto {

namespace {

// Only wraps input buffers; the const_cast is there because gnutls_datum_t holds a non-const
// pointer, and the size is narrowed to unsigned.
gnutls_datum_t datum(std::span<const uint8_t> s) {
  return gnutls_datum_t{const_cast<unsigned char*>(s.data()), static_cast<unsigned>(s.size())};
}

// Only the AES-256 suite hashes with SHA-384, which matches hash_len below.
gnutls_mac_algorithm_t hash_mac(CipherSuite suite) {
  return suite == CipherSuite::kAes256GcmSha384 ? GNUTLS_MAC_SHA384 : GNUTLS_MAC_SHA256;
}

// RFC 9001 §5.2 (version 1) and QUIC-TLS draft 29.
constexpr uint8_t kSaltV1[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                               0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr uint8_t kSaltDraft29[] = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
                                    0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};
// RFC 9001 §5.8 and draft 29: the fixed Retry integrity key and nonce.
constexpr uint8_t kRetryKeyV1[] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                   0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
constexpr uint8_t kRetryNonceV1[] = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63,
                                     0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};
constexpr uint8_t kRetryKeyDraft29[] = {0xcc, 0xce, 0x18, 0x7e, 0xd0, 0x9a, 0x09, 0xd0,
                                        0x57, 0x28, 0x15, 0x5a, 0x6c, 0xb9, 0x6b, 0xe1};
constexpr uint8_t kRetryNonceDraft29[] = {0xe5, 0x49, 0x30, 0xf9, 0x7f, 0x21,
                                          0x36, 0xf0, 0x53, 0x0a, 0x8c, 0x1c};

}  // namespace

// The three TLS 1.3 AEAD suite code points this module implements; any other ID gives nullopt.
std::optional<CipherSuite> cipher_suite_from_id(uint16_t id) {
  switch (id) {
    case 0x1301: return CipherSuite::kAes128GcmSha256;
    case 0x1302: return CipherSuite::kAes256GcmSha384;
    case 0x1303: return CipherSuite::kChacha20Poly1305Sha256;
    default: return std::nullopt;
  }
}

// Hash output size, which is also the traffic-secret length: 48 bytes for SHA-384 and 32
// otherwise.
size_t hash_len(CipherSuite suite) { return suite == CipherSuite::kAes256GcmSha384 ? 48 : 32; }

// 16 bytes for AES-128; AES-256 and ChaCha20 both take 32. Header-protection keys use the same
// length.
size_t key_len(CipherSuite suite) { return suite == CipherSuite::kAes128GcmSha256 ? 16 : 32; }

// Counts are in packets: the first value caps encryptions and the second caps failed decryptions.
AeadLimits aead_limits(CipherSuite suite) {
  if (suite == CipherSuite::kChacha20Poly1305Sha256) {
    // No confidentiality limit below the packet-number space (RFC 9001 §6.6).
    return {UINT64_MAX, uint64_t{1} << 36};
  }
  // For both AES-GCM suites: 2^23 = 8,388,608 encryptions and 2^52 failed decryptions.
  return {uint64_t{1} << 23, uint64_t{1} << 52};
}

// Each version in the closed range ending at 0xff000020 uses the draft-29 salt and Retry keys; the
// three listed values use V1; any other version gives nullopt, and start_session reports that as
// UnsupportedVersion.
std::optional<Variant> variant_for_version(uint32_t version) {
  if (version >= 0xff00001d && version <= 0xff000020) return Variant::kDraft29;
  if (version == 0xff000021 || version == 0xff000022 || version == 0x00000001) return Variant::kV1;
  return std::nullopt;
}

// ---- Secret -----------------------------------------------------------------------------------

Secret::Secret(std::span<const uint8_t> bytes) {
  // Input longer than the fixed buffer is cut to its size, and len_ records how many bytes count.
  len_ = std::min(bytes.size(), bytes_.size());
  std::memcpy(bytes_.data(), bytes.data(), len_);
}

// Copies the whole fixed array, not only len_ bytes, so no stale tail bytes from the old value
// remain.
Secret& Secret::operator=(const Secret& o) {
  if (this != &o) {
    bytes_ = o.bytes_;
    len_ = o.len_;
  }
  return *this;
}

// Wipes the full buffer whatever len_ is.
Secret::~Secret() { gnutls_memset(bytes_.data(), 0, bytes_.size()); }

// ---- Derivation -------------------------------------------------------------------------------

vorn::Result<void, CryptoError> hkdf_expand_label(CipherSuite suite, std::span<const uint8_t> secret,
                                                  std::string_view label,
                                                  std::span<const uint8_t> context,
                                                  std::span<uint8_t> out) {
  // HkdfLabel layout: a two-byte output length, a one-byte length of "tls13 " plus the label,
  // those bytes, a one-byte context length, then the context.
  static constexpr std::string_view kPrefix = "tls13 ";
  // Each length must fit its field, so the label is at most 249 bytes, the context at most 255 and
  // the output at most 65535. For example, "quic key" with a 16-byte output gives info 00 10 0e
  // "tls13 quic key" 00, 18 bytes in all.
  if (kPrefix.size() + label.size() > 255 || context.size() > 255 || out.size() > 0xffff) {
    return vorn::err(CryptoError{});
  }
  std::vector<uint8_t> info;
  info.reserve(4 + kPrefix.size() + label.size() + context.size());
  info.push_back(static_cast<uint8_t>(out.size() >> 8));
  info.push_back(static_cast<uint8_t>(out.size()));
  info.push_back(static_cast<uint8_t>(kPrefix.size() + label.size()));
  info.insert(info.end(), kPrefix.begin(), kPrefix.end());
  info.insert(info.end(), label.begin(), label.end());
  info.push_back(static_cast<uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  // The secret serves directly as the HKDF pseudorandom key, so only the Expand step runs here.
  gnutls_datum_t key = datum(secret);
  gnutls_datum_t info_d = datum(info);
  if (gnutls_hkdf_expand(hash_mac(suite), &key, &info_d, out.data(), out.size()) != 0) {
    return vorn::err(CryptoError{});
  }
  return {};
}

vorn::Result<std::unique_ptr<PacketKey>, CryptoError> make_packet_key(CipherSuite suite,
                                                                      std::span<const uint8_t> secret) {
  // Sized for the largest key; only the first klen bytes are filled and passed on.
  uint8_t key[32];
  uint8_t iv[kIvLen];
  const size_t klen = key_len(suite);
  // The IV is always kIvLen bytes, whatever the suite.
  if (!hkdf_expand_label(suite, secret, "quic key", {}, std::span(key, klen)) ||
      !hkdf_expand_label(suite, secret, "quic iv", {}, iv)) {
    return vorn::err(CryptoError{});
  }
  auto k = GnutlsPacketKey::make(suite, std::span(key, klen), std::span<const uint8_t, kIvLen>(iv));
  // Wiped whether or not GnuTLS accepted the key; the key object keeps its own copy of the IV.
  gnutls_memset(key, 0, sizeof key);
  gnutls_memset(iv, 0, sizeof iv);
  if (!k) return vorn::err(CryptoError{});
  return k;
}

vorn::Result<std::unique_ptr<HeaderKey>, CryptoError> make_header_key(CipherSuite suite,
                                                                      std::span<const uint8_t> secret) {
  uint8_t key[32];
  const size_t klen = key_len(suite);
  if (!hkdf_expand_label(suite, secret, "quic hp", {}, std::span(key, klen))) {
    return vorn::err(CryptoError{});
  }
  auto k = GnutlsHeaderKey::make(suite, std::span(key, klen));
  gnutls_memset(key, 0, sizeof key);
  if (!k) return vorn::err(CryptoError{});
  return k;
}

vorn::Result<Secret, CryptoError> next_secret(CipherSuite suite, std::span<const uint8_t> secret) {
  // Holds a SHA-384 secret; SHA-256 suites fill only the first 32 bytes.
  uint8_t out[48];
  const size_t len = hash_len(suite);
  if (!hkdf_expand_label(suite, secret, "quic ku", {}, std::span(out, len))) {
    return vorn::err(CryptoError{});
  }
  Secret s(std::span<const uint8_t>(out, len));
  gnutls_memset(out, 0, sizeof out);
  return s;
}

// Advances both directions; if either derivation fails, the whole step fails.
vorn::Result<TrafficSecrets, CryptoError> TrafficSecrets::next() const {
  auto c = next_secret(suite, client.span());
  auto s = next_secret(suite, server.span());
  if (!c || !s) return vorn::err(CryptoError{});
  return TrafficSecrets{suite, *c, *s};
}

// The given side's own key comes first: the client secret's key for kClient, the server secret's
// key for kServer.
vorn::Result<KeyPair<PacketKey>, CryptoError> TrafficSecrets::packet_keys(Side side) const {
  auto c = make_packet_key(suite, client.span());
  auto s = make_packet_key(suite, server.span());
  if (!c || !s) return vorn::err(CryptoError{});
  if (side == Side::kClient) return KeyPair<PacketKey>{std::move(*c), std::move(*s)};
  return KeyPair<PacketKey>{std::move(*s), std::move(*c)};
}

// All four keys are derived before any error is checked, and the header pair follows the same
// side-first order as the packet pair.
vorn::Result<Keys, CryptoError> TrafficSecrets::keys(Side side) const {
  auto packet = packet_keys(side);
  auto hc = make_header_key(suite, client.span());
  auto hs = make_header_key(suite, server.span());
  if (!packet || !hc || !hs) return vorn::err(CryptoError{});
  Keys k;
  k.packet = std::move(*packet);
  if (side == Side::kClient) {
    k.header = KeyPair<HeaderKey>{std::move(*hc), std::move(*hs)};
  } else {
    k.header = KeyPair<HeaderKey>{std::move(*hs), std::move(*hc)};
  }
  return k;
}

vorn::Result<TrafficSecrets, CryptoError> initial_secrets(Variant variant, const ConnectionId& dcid) {
  // Any variant other than kV1 takes the draft-29 salt.
  std::span<const uint8_t> salt = variant == Variant::kV1 ? std::span<const uint8_t>(kSaltV1)
                                                          : std::span<const uint8_t>(kSaltDraft29);
  uint8_t initial[32];
  gnutls_datum_t ikm = datum(dcid.span());
  gnutls_datum_t salt_d = datum(salt);
  // HKDF-Extract with the destination connection ID as input keying material and the salt gives a
  // 32-byte SHA-256 key.
  if (gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &ikm, &salt_d, initial) != 0) {
    return vorn::err(CryptoError{});
  }
  uint8_t client[32];
  uint8_t server[32];
  // Initial protection is AES-128-GCM with SHA-256 whatever suite the handshake later negotiates.
  const auto suite = CipherSuite::kAes128GcmSha256;
  bool ok = hkdf_expand_label(suite, initial, "client in", {}, client) &&
            hkdf_expand_label(suite, initial, "server in", {}, server);
  // The Secrets are copied out before the stack buffers are wiped; if either expansion failed,
  // this result is discarded.
  TrafficSecrets secrets{suite, Secret(client), Secret(server)};
  gnutls_memset(initial, 0, sizeof initial);
  gnutls_memset(client, 0, sizeof client);
  gnutls_memset(server, 0, sizeof server);
  if (!ok) return vorn::err(CryptoError{});
  return secrets;
}

vorn::Result<Keys, CryptoError> initial_keys(Variant variant, const ConnectionId& dcid, Side side) {
  auto secrets = initial_secrets(variant, dcid);
  if (!secrets) return vorn::err(secrets.error());
  return secrets->keys(side);
}

// ---- Retry ------------------------------------------------------------------------------------

vorn::Result<std::array<uint8_t, kTagLen>, CryptoError> retry_integrity_tag(
    Variant variant, const ConnectionId& orig_dst_cid, std::span<const uint8_t> header,
    std::span<const uint8_t> payload_without_tag) {
  // The Retry key and nonce are fixed per variant; any variant other than kV1 takes the draft-29
  // pair.
  const bool v1 = variant == Variant::kV1;
  std::span<const uint8_t> key = v1 ? std::span<const uint8_t>(kRetryKeyV1)
                                    : std::span<const uint8_t>(kRetryKeyDraft29);
  std::span<const uint8_t> nonce = v1 ? std::span<const uint8_t>(kRetryNonceV1)
                                      : std::span<const uint8_t>(kRetryNonceDraft29);
  // The Retry pseudo-packet is a one-byte original destination CID length, that CID, then the
  // Retry header and payload without the tag.
  std::vector<uint8_t> pseudo;
  pseudo.reserve(1 + orig_dst_cid.size() + header.size() + payload_without_tag.size());
  pseudo.push_back(static_cast<uint8_t>(orig_dst_cid.size()));
  pseudo.insert(pseudo.end(), orig_dst_cid.begin(), orig_dst_cid.end());
  pseudo.insert(pseudo.end(), header.begin(), header.end());
  pseudo.insert(pseudo.end(), payload_without_tag.begin(), payload_without_tag.end());

  gnutls_aead_cipher_hd_t h;
  gnutls_datum_t k = datum(key);
  if (gnutls_aead_cipher_init(&h, GNUTLS_CIPHER_AES_128_GCM, &k) != 0) return vorn::err(CryptoError{});
  std::array<uint8_t, kTagLen> tag{};
  size_t tag_len = tag.size();
  // An empty plaintext with the pseudo-packet as associated data leaves only the 16-byte tag in
  // the output.
  int rc = gnutls_aead_cipher_encrypt(h, nonce.data(), nonce.size(), pseudo.data(), pseudo.size(),
                                      kTagLen, nullptr, 0, tag.data(), &tag_len);
  // The handle is freed before rc is checked, so it is released on both paths.
  gnutls_aead_cipher_deinit(h);
  if (rc != 0 || tag_len != kTagLen) return vorn::err(CryptoError{});
  return tag;
}

bool is_valid_retry(Variant variant, const ConnectionId& orig_dst_cid,
                    std::span<const uint8_t> header, std::span<const uint8_t> payload) {
  // For example, a 40-byte payload gives a 24-byte body, and its last 16 bytes are compared as the
  // tag.
  if (payload.size() < kTagLen) return false;
  const size_t body = payload.size() - kTagLen;
  auto tag = retry_integrity_tag(variant, orig_dst_cid, header, payload.first(body));
  if (!tag) return false;
  // gnutls_memcmp takes time independent of where the bytes differ.
  return gnutls_memcmp(tag->data(), payload.data() + body, kTagLen) == 0;
}

// The only place outside the header that builds a GnutlsHmacKey.
std::unique_ptr<HmacKey> make_hmac_sha256(std::span<const uint8_t> key) {
  return std::make_unique<GnutlsHmacKey>(key);
}

}  // namespace ferrule::proto::crypto
