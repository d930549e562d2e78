// Key objects on GnuTLS's crypto API. Private to the module: callers get them through
// packet_protection.h.
#pragma once

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <array>
#include <memory>
#include <span>
#include <vector>

#include "ferrule/proto/crypto/keys.h"
#include "ferrule/proto/crypto/packet_protection.h"

namespace ferrule::proto::crypto {

// Packet payload protection on a GnuTLS AEAD handle; the nonce for each packet is the stored IV
// with the packet number XORed big-endian into its last eight bytes.
class GnutlsPacketKey final : public PacketKey {
 public:
  // Returns nullptr when GnuTLS rejects the suite's key; the constructor is private, so this is
  // the only way to build one.
  static std::unique_ptr<PacketKey> make(CipherSuite suite, std::span<const uint8_t> key,
                                         std::span<const uint8_t, kIvLen> iv);
  ~GnutlsPacketKey() override;

  // Seals in place: packet holds the header, then the plaintext, then kTagLen spare bytes. The
  // header is the associated data, and the packet is left unchanged on failure.
  vorn::Result<void, CryptoError> encrypt(uint64_t packet_number, std::span<uint8_t> packet,
                                          size_t header_len) const override;
  // Opens payload in place with header as associated data and returns payload size minus kTagLen;
  // on failure payload is left unchanged.
  vorn::Result<size_t, CryptoError> decrypt(uint64_t packet_number, std::span<const uint8_t> header,
                                            std::span<uint8_t> payload) const override;
  using PacketKey::decrypt;
  size_t tag_len() const override { return kTagLen; }
  uint64_t confidentiality_limit() const override { return limits_.confidentiality; }
  uint64_t integrity_limit() const override { return limits_.integrity; }

 private:
  GnutlsPacketKey(gnutls_aead_cipher_hd_t h, std::span<const uint8_t, kIvLen> iv, AeadLimits limits);
  std::array<uint8_t, kIvLen> nonce(uint64_t packet_number) const;

  gnutls_aead_cipher_hd_t handle_;
  std::array<uint8_t, kIvLen> iv_;
  AeadLimits limits_;
};

// encrypt reads the packet-number length from the first byte before masking it, and decrypt reads
// it after unmasking it, so both use the clear value.
class GnutlsHeaderKey final : public HeaderKey {
 public:
  static std::unique_ptr<HeaderKey> make(CipherSuite suite, std::span<const uint8_t> key);
  ~GnutlsHeaderKey() override;

  vorn::Result<void, CryptoError> decrypt(size_t pn_offset, std::span<uint8_t> packet) const override;
  vorn::Result<void, CryptoError> encrypt(size_t pn_offset, std::span<uint8_t> packet) const override;
  // The sample starts four bytes past pn_offset, so a packet must hold at least pn_offset + 20
  // bytes.
  size_t sample_size() const override { return 16; }

 private:
  GnutlsHeaderKey(gnutls_cipher_hd_t h, bool chacha) : handle_(h), chacha_(chacha) {}
  bool mask(std::span<const uint8_t> sample, uint8_t out[5]) const;

  gnutls_cipher_hd_t handle_;
  bool chacha_;
};

class GnutlsHmacKey final : public HmacKey {
 public:
  explicit GnutlsHmacKey(std::span<const uint8_t> key);
  ~GnutlsHmacKey() override;
  // Writes at most 32 bytes of HMAC-SHA256 into out; a shorter out receives a truncated tag.
  void sign(std::span<const uint8_t> data, std::span<uint8_t> out) const override;
  size_t signature_len() const override { return 32; }
  // Accepts only a full 32-byte signature and compares it with gnutls_memcmp.
  vorn::Result<void, CryptoError> verify(std::span<const uint8_t> data,
                                         std::span<const uint8_t> signature) const override;

 private:
  // An owned copy of the key, zeroed in the destructor.
  std::vector<uint8_t> key_;
};

}  // namespace ferrule::proto::crypto
