// The key objects of packet protection (RFC 9001 §5): a packet key seals and opens
// payloads in place, a header key applies and removes header protection, an HMAC key
// signs stateless-reset tokens. The connection owns its keys, one set per encryption
// level and direction; a key object is not meant for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ferrule/proto/bytes.h"
#include "vorn/result.h"

namespace ferrule::proto::crypto {

// Authentication failed, a signature did not match, or the crypto library refused.
struct CryptoError {
  static constexpr std::string_view debug_name() { return "CryptoError"; }
  std::string to_string() const { return "CryptoError"; }
  friend bool operator==(CryptoError, CryptoError) { return true; }
};

class PacketKey {
 public:
  virtual ~PacketKey() = default;
  // `packet` holds the header (`header_len` bytes), the plaintext payload and tag_len()
  // spare bytes at the end; the payload is sealed in place with the header as associated
  // data and the tag is written into the spare bytes. Fails only when the library does.
  virtual vorn::Result<void, CryptoError> encrypt(uint64_t packet_number, std::span<uint8_t> packet,
                                                  size_t header_len) const = 0;
  // Opens `payload` (ciphertext and tag) in place; returns the plaintext length.
  virtual vorn::Result<size_t, CryptoError> decrypt(uint64_t packet_number,
                                                    std::span<const uint8_t> header,
                                                    std::span<uint8_t> payload) const = 0;
  // As above, shortening `payload` to the plaintext on success; unchanged on failure.
  vorn::Result<void, CryptoError> decrypt(uint64_t packet_number, std::span<const uint8_t> header,
                                          BytesMut& payload) const {
    auto n = decrypt(packet_number, header, payload.span());
    if (!n) return vorn::err(n.error());
    payload.truncate(*n);
    return {};
  }
  virtual size_t tag_len() const = 0;
  // Packets that may be sealed / forged openings tolerated with one key (RFC 9001 §6.6).
  virtual uint64_t confidentiality_limit() const = 0;
  virtual uint64_t integrity_limit() const = 0;
};

class HeaderKey {
 public:
  virtual ~HeaderKey() = default;
  // Remove / apply header protection in place (RFC 9001 §5.4): the sample is the
  // sample_size() bytes starting 4 bytes after `pn_offset`; the mask covers the low bits
  // of the first byte and the packet-number bytes. Fails when the packet is too short
  // for the sample or the library refuses.
  virtual vorn::Result<void, CryptoError> decrypt(size_t pn_offset, std::span<uint8_t> packet) const = 0;
  virtual vorn::Result<void, CryptoError> encrypt(size_t pn_offset, std::span<uint8_t> packet) const = 0;
  virtual size_t sample_size() const = 0;
};

class HmacKey {
 public:
  virtual ~HmacKey() = default;
  // `out` must be exactly signature_len() bytes.
  virtual void sign(std::span<const uint8_t> data, std::span<uint8_t> out) const = 0;
  virtual size_t signature_len() const = 0;
  // Constant-time; a signature of the wrong length fails.
  virtual vorn::Result<void, CryptoError> verify(std::span<const uint8_t> data,
                                                 std::span<const uint8_t> signature) const = 0;
};

template <class K>
struct KeyPair {
  std::unique_ptr<K> local;   // for sending
  std::unique_ptr<K> remote;  // for receiving
};

// The keys of one encryption level.
struct Keys {
  KeyPair<HeaderKey> header;
  KeyPair<PacketKey> packet;
};

}  // namespace ferrule::proto::crypto
