/*
 * Checks QUIC packet protection against the RFC 9001 Appendix A vectors and extra edge cases:
 * Initial secret and key derivation, byte-exact sealing of client and server Initials, Retry
 * integrity tags, a ChaCha20 short-header packet, AEAD limits, key updates, version-to-variant
 * mapping and HMAC. Sending goes through `protect`, which seals the payload and then masks the
 * header. Receiving runs the other way: `PartialDecode::make` splits the datagram, `finish`
 * removes header protection with the remote header key, and the remote packet key then decrypts
 * the payload in place.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ferrule/proto/crypto/packet_protection.h"
#include "ferrule/proto/frame.h"
#include "ferrule/proto/packet.h"
#include "rfc9001_vectors.h"
#include "support/hex.h"

namespace ferrule::proto::crypto {
namespace {

using test::hex;
using test::unhex;

// Derives `len` bytes with an empty context and returns them as hex, so results compare directly
// with the published hex vectors.
std::string expand(CipherSuite suite, std::span<const uint8_t> secret, std::string_view label, size_t len) {
  std::vector<uint8_t> out(len);
  EXPECT_TRUE(hkdf_expand_label(suite, secret, label, {}, out));
  return hex(out);
}

ConnectionId a1_dcid() { return ConnectionId(unhex(test::kA1Dcid)); }

// Seals header || payload with pn and applies header protection, as a sender does.
std::vector<uint8_t> protect(const Keys& keys, std::vector<uint8_t> header, const std::vector<uint8_t>& payload,
                             uint64_t pn) {
  // The AEAD treats the first `header_len` bytes as associated data, so the length is taken before
  // the payload is appended.
  const size_t header_len = header.size();
  // The low two bits of the first byte hold the packet number length minus one, so 0 means 1 byte
  // and 3 means 4 bytes.
  const size_t pn_len = (header[0] & 3) + 1;
  std::vector<uint8_t> packet = std::move(header);
  packet.insert(packet.end(), payload.begin(), payload.end());
  // Makes room for the AEAD tag, which `encrypt` writes after the ciphertext.
  packet.resize(packet.size() + keys.packet.local->tag_len());
  // Sealing must come before header protection, because the header mask is computed from a sample
  // of the ciphertext.
  EXPECT_TRUE(keys.packet.local->encrypt(pn, packet, header_len));
  // The offset passed is where the packet number starts, which is the header length minus the
  // packet number length.
  EXPECT_TRUE(keys.header.local->encrypt(header_len - pn_len, packet));
  return packet;
}

TEST(Rfc9001, A1InitialSecretsAndKeys) {
  // Both directions' Initial secrets come only from the client's original destination connection
  // ID.
  auto secrets = initial_secrets(Variant::kV1, a1_dcid());
  ASSERT_TRUE(secrets);
  const auto suite = CipherSuite::kAes128GcmSha256;
  EXPECT_EQ(hex(secrets->client.span()), "c0002e8dc0d66b261d98970b9c675985f1c757edf601b6547f4a34acba6df9a9");
  EXPECT_EQ(expand(suite, secrets->client.span(), "quic key", 16), "1f5618da7f60945e5304e2d190aad669");
  EXPECT_EQ(expand(suite, secrets->client.span(), "quic iv", 12), "fac4e652c3ad6264f57e9f16");
  EXPECT_EQ(expand(suite, secrets->client.span(), "quic hp", 16), "9f85704d913fb1acd8452a9444998d44");
  EXPECT_EQ(hex(secrets->server.span()), "3c1d363544c85cd2c0ab6b32a666ab4960da78f39e81119206d91afd5109689a");
  EXPECT_EQ(expand(suite, secrets->server.span(), "quic key", 16), "cf3387e508d8f1cd226d14f0c5eb063d");
  EXPECT_EQ(expand(suite, secrets->server.span(), "quic iv", 12), "0aa97eb853db4e6a72379aeb");
  EXPECT_EQ(expand(suite, secrets->server.span(), "quic hp", 16), "c2fbb82d5170d00faf99c70f9ef5332f");
}

TEST(Rfc9001, A2ClientInitialIsByteExact) {
  auto keys = initial_keys(Variant::kV1, a1_dcid(), Side::kClient);
  ASSERT_TRUE(keys);
  auto payload = unhex(test::kA2ClientCrypto);
  // The zero bytes act as PADDING frames and bring the plaintext to the 1162 bytes of the vector's
  // payload.
  payload.resize(1162, 0);  // PADDING
  auto packet = protect(*keys, unhex(test::kA2ClientHeader), payload, 2);
  EXPECT_EQ(hex(packet), hex(unhex(test::kA2ClientProtected)));
}

TEST(Rfc9001, A2ServerOpensTheClientInitial) {
  auto keys = initial_keys(Variant::kV1, a1_dcid(), Side::kServer);
  ASSERT_TRUE(keys);
  const uint32_t versions[] = {1};
  // The datagram holds exactly one packet, so `rest` has to be empty.
  auto split = PartialDecode::make(BytesMut(unhex(test::kA2ClientProtected)), 0, versions, false);
  ASSERT_TRUE(split);
  EXPECT_FALSE(split->rest);
  EXPECT_TRUE(split->packet.is_initial());
  EXPECT_EQ(split->packet.dst_cid(), a1_dcid());
  // `finish` removes header protection, so afterwards `header_data` holds the unprotected header
  // bytes of the vector.
  auto packet = std::move(split->packet).finish(keys->header.remote.get());
  ASSERT_TRUE(packet) << packet.error().to_string();
  EXPECT_EQ(hex(packet->header_data.span()), test::kA2ClientHeader);
  const auto number = packet->header.number();
  ASSERT_TRUE(number);
  // With 0 as the expected number, the truncated packet number expands to its literal value, 2.
  EXPECT_EQ(number->expand(0), 2u);
  // Decryption is in place, and afterwards `payload` excludes the tag and holds the 1162 plaintext
  // bytes.
  ASSERT_TRUE(keys->packet.remote->decrypt(2, packet->header_data.span(), packet->payload));
  // Reserved bits can only be checked after header protection is removed, because they are masked
  // along with the packet number.
  EXPECT_TRUE(packet->reserved_bits_valid());
  EXPECT_EQ(packet->payload.size(), 1162u);

  // Only the first frame is checked: a CRYPTO frame at offset 0 carrying the 241 ClientHello
  // bytes, followed by the padding.
  auto it = Iter::make(std::move(packet->payload).freeze());
  auto first = it->next();
  ASSERT_TRUE(first && *first);
  const auto& crypto = std::get<frame::Crypto>(**first);
  EXPECT_EQ(crypto.offset, 0u);
  EXPECT_EQ(crypto.data.size(), 241u);
}

TEST(Rfc9001, A3ServerInitialIsByteExact) {
  auto keys = initial_keys(Variant::kV1, a1_dcid(), Side::kServer);
  ASSERT_TRUE(keys);
  auto packet = protect(*keys, unhex(test::kA3ServerHeader), unhex(test::kA3ServerPayload), 1);
  EXPECT_EQ(hex(packet), test::kA3ServerProtected);

  // And the client opens it.
  auto client = initial_keys(Variant::kV1, a1_dcid(), Side::kClient);
  const uint32_t versions[] = {1};
  // A long header states its own connection ID lengths, so this decode succeeds with an 8-byte
  // local length just as the others do with 0.
  auto split = PartialDecode::make(BytesMut(std::move(packet)), 8, versions, false);
  ASSERT_TRUE(split);
  auto opened = std::move(split->packet).finish(client->header.remote.get());
  ASSERT_TRUE(opened);
  ASSERT_TRUE(client->packet.remote->decrypt(1, opened->header_data.span(), opened->payload));
  EXPECT_EQ(hex(opened->payload.span()), test::kA3ServerPayload);
}

TEST(Rfc9001, A4RetryIntegrityTag) {
  auto retry = unhex(test::kA4Retry);
  const uint32_t versions[] = {1};
  auto split = PartialDecode::make(BytesMut(std::vector<uint8_t>(retry)), 0, versions, false);
  ASSERT_TRUE(split);
  // Retry packets carry no header protection, so `finish` needs no key.
  auto packet = std::move(split->packet).finish(nullptr);
  ASSERT_TRUE(packet);
  ASSERT_TRUE(std::holds_alternative<RetryHeader>(packet->header));
  EXPECT_EQ(std::get<RetryHeader>(packet->header).src_cid.to_string(), "f067a5502a4262b5");
  EXPECT_TRUE(is_valid_retry(Variant::kV1, a1_dcid(), packet->header_data.span(), packet->payload.span()));

  // The header is 15 bytes and the payload 21: the first 5 payload bytes come before the 16-byte
  // tag, and only they and the header feed the tag.
  auto tag = retry_integrity_tag(Variant::kV1, a1_dcid(), packet->header_data.span(),
                                 packet->payload.span().first(5));
  ASSERT_TRUE(tag);
  EXPECT_EQ(hex(*tag), "04a265ba2eff4d829058fb3f0f2496ba");

  // Another original connection ID, a flipped bit, or a short payload all fail.
  EXPECT_FALSE(is_valid_retry(Variant::kV1, ConnectionId(unhex("8394c8f03e515709")),
                              packet->header_data.span(), packet->payload.span()));
  // Draft 29 uses a different Retry key, so the same bytes fail under that variant.
  EXPECT_FALSE(is_valid_retry(Variant::kDraft29, a1_dcid(), packet->header_data.span(), packet->payload.span()));
  auto tampered = retry;
  // Flipping one bit of the trailing tag must be enough to fail verification.
  tampered.back() ^= 1;
  EXPECT_FALSE(is_valid_retry(Variant::kV1, a1_dcid(), std::span(tampered).first(15),
                              std::span(tampered).subspan(15)));
  // Taking the payload from byte 21 leaves 15 bytes, one fewer than a tag, so the check must fail
  // rather than read past the end.
  EXPECT_FALSE(is_valid_retry(Variant::kV1, a1_dcid(), std::span(retry).first(15),
                              std::span(retry).subspan(21)));  // 15 bytes
}

TEST(Rfc9001, A5ChaCha20ShortHeader) {
  const auto suite = CipherSuite::kChacha20Poly1305Sha256;
  auto secret = unhex(test::kA5Secret);
  EXPECT_EQ(expand(suite, secret, "quic key", 32),
            "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8");
  EXPECT_EQ(expand(suite, secret, "quic iv", 12), "e0ced4afefa21ec8b28dc81f");
  EXPECT_EQ(expand(suite, secret, "quic hp", 32),
            "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4");
  // `next_secret` is the key-update derivation, and the vector checks the next-generation secret.
  auto ku = next_secret(suite, secret);
  ASSERT_TRUE(ku);
  EXPECT_EQ(hex(ku->span()), "1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9");

  // Keys are built by hand from one secret, so the local and remote halves match and a packet
  // sealed here can be opened here.
  Keys keys;
  keys.packet.local = std::move(make_packet_key(suite, secret).value());
  keys.header.local = std::move(make_header_key(suite, secret).value());
  // The packet number is encoded with 3 bytes, as the decode below confirms.
  auto packet = protect(keys, unhex("4200bff4"), {0x01}, 654360564);
  EXPECT_EQ(hex(packet), test::kA5Packet);

  // Opening it back through the decoder with an empty local connection ID.
  keys.packet.remote = std::move(make_packet_key(suite, secret).value());
  keys.header.remote = std::move(make_header_key(suite, secret).value());
  const uint32_t versions[] = {1};
  // Passing 0 as the local connection ID length makes the short header end right after its first
  // byte.
  auto split = PartialDecode::make(BytesMut(std::move(packet)), 0, versions, false);
  ASSERT_TRUE(split);
  auto opened = std::move(split->packet).finish(keys.header.remote.get());
  ASSERT_TRUE(opened);
  auto number = opened->header.number();
  EXPECT_EQ(number->len(), 3u);
  // The expected value equals the full number, so expansion returns it unchanged.
  const uint64_t pn = number->expand(654360564);
  EXPECT_EQ(pn, 654360564u);
  ASSERT_TRUE(keys.packet.remote->decrypt(pn, opened->header_data.span(), opened->payload));
  EXPECT_EQ(hex(opened->payload.span()), "01");
}

TEST(PacketKey, AllSuitesRoundTripAndRejectTampering) {
  for (auto suite : {CipherSuite::kAes128GcmSha256, CipherSuite::kAes256GcmSha384,
                     CipherSuite::kChacha20Poly1305Sha256}) {
    // Arbitrary secrets of the suite's hash length are used. The two directions differ, so a
    // client key can only be opened by the server's remote key.
    std::vector<uint8_t> secret(hash_len(suite), 0x42);
    TrafficSecrets secrets{suite, Secret(secret), Secret(std::vector<uint8_t>(hash_len(suite), 0x24))};
    auto client = secrets.keys(Side::kClient);
    auto server = secrets.keys(Side::kServer);
    ASSERT_TRUE(client && server);
    std::vector<uint8_t> header = unhex("41 0102030405060708 0007");
    std::vector<uint8_t> body(100, 0xab);
    auto packet = protect(*client, header, body, 7);

    auto copy = packet;
    // The header key receives offset 9, the same packet number offset `protect` used: the 11-byte
    // header minus its 2-byte packet number.
    ASSERT_TRUE(server->header.remote->decrypt(9, copy));
    std::span<uint8_t> payload = std::span(copy).subspan(header.size());
    auto n = server->packet.remote->decrypt(7, std::span(copy).first(header.size()), payload);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, body.size());
    EXPECT_EQ(std::vector<uint8_t>(payload.begin(), payload.begin() + *n), body);

    auto tampered = packet;
    ASSERT_TRUE(server->header.remote->decrypt(9, tampered));
    // After unmasking, the byte at 20 lies in the ciphertext, so flipping it must make AEAD
    // authentication fail.
    tampered[20] ^= 1;
    EXPECT_FALSE(server->packet.remote->decrypt(7, std::span(tampered).first(header.size()),
                                                std::span(tampered).subspan(header.size())));
    // The wrong packet number is a different nonce.
    auto wrong_pn = packet;
    ASSERT_TRUE(server->header.remote->decrypt(9, wrong_pn));
    // The nonce is derived from the packet number, so decrypting with 8 instead of 7 must fail.
    EXPECT_FALSE(server->packet.remote->decrypt(8, std::span(wrong_pn).first(header.size()),
                                                std::span(wrong_pn).subspan(header.size())));
    // An empty payload still carries a tag (too short for header protection, which refuses).
    std::vector<uint8_t> empty = header;
    empty.resize(header.size() + 16);
    // The buffer holds the header plus 16 bytes, which is exactly the room for the tag of an empty
    // plaintext.
    ASSERT_TRUE(client->packet.local->encrypt(8, empty, header.size()));
    EXPECT_FALSE(client->header.local->encrypt(9, empty));
    // A successful decrypt yields a plaintext length of 0. The value 99 stands in for a failure so
    // that it cannot be mistaken for success.
    EXPECT_EQ(server->packet.remote->decrypt(8, std::span(empty).first(header.size()),
                                             std::span(empty).subspan(header.size())).value_or(99),
              0u);
    // A payload shorter than a tag never reaches the library.
    std::vector<uint8_t> tiny(15);
    EXPECT_FALSE(server->packet.remote->decrypt(7, {}, tiny));
  }
}

TEST(PacketKey, ReportsAeadLimits) {
  // The key bytes are arbitrary. Only the suite decides the limits and tag length under test.
  auto aes = make_packet_key(CipherSuite::kAes128GcmSha256, std::vector<uint8_t>(32, 1));
  auto chacha = make_packet_key(CipherSuite::kChacha20Poly1305Sha256, std::vector<uint8_t>(32, 1));
  EXPECT_EQ((*aes)->confidentiality_limit(), uint64_t{1} << 23);
  EXPECT_EQ((*aes)->integrity_limit(), uint64_t{1} << 52);
  EXPECT_EQ((*chacha)->integrity_limit(), uint64_t{1} << 36);
  // ChaCha20-Poly1305 has no confidentiality limit, which is reported as UINT64_MAX.
  EXPECT_EQ((*chacha)->confidentiality_limit(), UINT64_MAX);
  EXPECT_EQ((*aes)->tag_len(), 16u);
}

TEST(KeyUpdate, NextGenerationDiffersAndBothSidesAgree) {
  auto secrets = initial_secrets(Variant::kV1, a1_dcid());
  // `next()` moves both directions to the next key-update generation.
  auto next = secrets->next();
  ASSERT_TRUE(next);
  EXPECT_NE(hex(next->client.span()), hex(secrets->client.span()));
  auto client = next->packet_keys(Side::kClient);
  auto server = next->packet_keys(Side::kServer);
  std::vector<uint8_t> packet = {0x40, 0x01, 0x02, 0x03, 0x04};
  packet.resize(packet.size() + 16);
  // Header length 1 means only the first byte is associated data, and the remaining 4 bytes plus
  // the tag room are sealed.
  ASSERT_TRUE(client->local->encrypt(3, packet, 1));
  EXPECT_TRUE(server->remote->decrypt(3, std::span(packet).first(1), std::span(packet).subspan(1)));
  auto old = secrets->packet_keys(Side::kServer);
  std::vector<uint8_t> again = {0x40, 0x01, 0x02, 0x03, 0x04};
  again.resize(again.size() + 16);
  ASSERT_TRUE(client->local->encrypt(3, again, 1));
  // The packet is sealed with the new client key, so the old server key must reject it.
  EXPECT_FALSE(old->remote->decrypt(3, std::span(again).first(1), std::span(again).subspan(1)));
}

TEST(Versions, MapToTheirTlsVariant) {
  // Versions from 0xff00001d through 0xff000020 use the Draft 29 variant, while 0xff000021 and 1
  // use V1.
  EXPECT_EQ(variant_for_version(0xff00001d), Variant::kDraft29);
  EXPECT_EQ(variant_for_version(0xff000020), Variant::kDraft29);
  EXPECT_EQ(variant_for_version(0xff000021), Variant::kV1);
  EXPECT_EQ(variant_for_version(1), Variant::kV1);
  EXPECT_EQ(variant_for_version(2), std::nullopt);
  // Draft 29 derives different Initial secrets from the same ID.
  auto d29 = initial_secrets(Variant::kDraft29, a1_dcid());
  auto v1 = initial_secrets(Variant::kV1, a1_dcid());
  EXPECT_NE(hex(d29->client.span()), hex(v1->client.span()));
  // An empty destination ID still derives keys.
  EXPECT_TRUE(initial_keys(Variant::kV1, ConnectionId(), Side::kClient));
}

TEST(Hmac, SignsAndVerifiesInConstantShape) {
  // RFC 4231 test case 2.
  auto key = make_hmac_sha256(std::span(reinterpret_cast<const uint8_t*>("Jefe"), 4));
  std::string_view data = "what do ya want for nothing?";
  std::span<const uint8_t> d(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  std::vector<uint8_t> tag(key->signature_len());
  key->sign(d, tag);
  EXPECT_EQ(hex(tag), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_TRUE(key->verify(d, tag));
  // A truncated tag must fail, even though each byte of it is correct.
  EXPECT_FALSE(key->verify(d, std::span(tag).first(31)));  // a prefix of the right tag
  tag[0] ^= 1;
  EXPECT_FALSE(key->verify(d, tag));
}

}  // namespace
}  // namespace ferrule::proto::crypto
