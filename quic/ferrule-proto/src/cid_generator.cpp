/*
 * Issues connection IDs that check themselves: the first kNonceLen bytes are random and the rest
 * are the low bytes of a keyed hash of that nonce. validate recomputes the hash, so only a
 * generator with the same key accepts an ID; the default constructor draws its key at random.
 * make_reset_token derives a reset token from an HMAC of the ID.
 */
#include "ferrule/proto/cid_generator.h"

#include <array>

#include "ferrule/proto/random.h"

namespace ferrule::proto {

namespace {
uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
}  // namespace

HashedConnectionIdGenerator::HashedConnectionIdGenerator() : HashedConnectionIdGenerator(SystemRng().next_u64()) {}

HashedConnectionIdGenerator::HashedConnectionIdGenerator(uint64_t key, std::optional<Duration> lifetime)
    : key_(key), lifetime_(lifetime) {}

uint64_t HashedConnectionIdGenerator::hash(const uint8_t* nonce) const {
  // Multiply-and-rotate over the key and the nonce bytes, with a final avalanche so that
  // every nonce bit reaches the low bytes kept in the ID.
  uint64_t h = key_ ^ 0x9e3779b97f4a7c15ull;
  for (size_t i = 0; i < kNonceLen; ++i) {
    h = rotl((h ^ nonce[i]) * 0xbf58476d1ce4e5b9ull, 27);
  }
  h ^= h >> 31;
  h *= 0x94d049bb133111ebull;
  h ^= h >> 29;
  return h;
}

ConnectionId HashedConnectionIdGenerator::generate_cid() {
  std::array<uint8_t, kLen> bytes{};
  // One generator per thread, so concurrent calls share no generator state.
  thread_local SystemRng rng;
  rng.fill(std::span(bytes.data(), kNonceLen));
  const uint64_t h = hash(bytes.data());
  // Byte i after the nonce is bits 8i to 8i+7 of h, lowest first; validate compares in the same
  // order.
  for (size_t i = 0; i < kLen - kNonceLen; ++i) bytes[kNonceLen + i] = static_cast<uint8_t>(h >> (8 * i));
  return ConnectionId(bytes);
}

bool HashedConnectionIdGenerator::validate(const ConnectionId& cid) const {
  // The length check comes first so that hash never reads nonce bytes past a shorter ID.
  if (cid.size() != kLen) return false;
  const uint64_t h = hash(cid.data());
  for (size_t i = 0; i < kLen - kNonceLen; ++i) {
    if (cid[kNonceLen + i] != static_cast<uint8_t>(h >> (8 * i))) return false;
  }
  return true;
}

ResetToken make_reset_token(const crypto::HmacKey& key, const ConnectionId& cid) {
  std::array<uint8_t, 32> tag{};
  // Signing writes at most the 32-byte buffer; the token keeps the first kResetTokenSize bytes.
  key.sign(cid.span(), std::span(tag.data(), key.signature_len() <= tag.size() ? key.signature_len() : tag.size()));
  ResetToken t;
  for (size_t i = 0; i < kResetTokenSize; ++i) t.bytes[i] = tag[i];
  return t;
}

}  // namespace ferrule::proto
