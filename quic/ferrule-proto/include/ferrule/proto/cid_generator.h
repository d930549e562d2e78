// Local connection IDs: the generator interface an endpoint uses for all its IDs, the
// default hashed generator, and the stateless-reset token derived from an ID.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ferrule/proto/connection_id.h"
#include "ferrule/proto/crypto/keys.h"
#include "ferrule/proto/reset_token.h"
#include "ferrule/proto/time.h"

namespace ferrule::proto {

class ConnectionIdGenerator {
 public:
  virtual ~ConnectionIdGenerator() = default;
  virtual ConnectionId generate_cid() = 0;
  // Whether this generator could have made `cid`: packets to IDs it cannot have issued
  // earn no stateless reset.
  virtual bool validate(const ConnectionId& cid) const = 0;
  virtual size_t cid_len() const = 0;
  // After this long an issued ID should be retired; absent: never.
  virtual std::optional<Duration> cid_lifetime() const = 0;
};

// 8-byte IDs: 3 random bytes, then 5 bytes of a keyed hash of those, so that IDs can be
// recognised as ours without keeping a list of them.
class HashedConnectionIdGenerator final : public ConnectionIdGenerator {
 public:
  // A random key from the system generator.
  HashedConnectionIdGenerator();
  explicit HashedConnectionIdGenerator(uint64_t key, std::optional<Duration> lifetime = std::nullopt);

  ConnectionId generate_cid() override;
  bool validate(const ConnectionId& cid) const override;
  size_t cid_len() const override { return kLen; }
  std::optional<Duration> cid_lifetime() const override { return lifetime_; }

 private:
  static constexpr size_t kLen = 8;
  static constexpr size_t kNonceLen = 3;
  uint64_t hash(const uint8_t* nonce) const;
  uint64_t key_;
  std::optional<Duration> lifetime_;
};

// The stateless-reset token of one of our IDs (RFC 9000 §10.3): the first 16 bytes of
// HMAC-SHA256(key, ID), so it can be recomputed for any ID without storing it.
ResetToken make_reset_token(const crypto::HmacKey& key, const ConnectionId& cid);

}  // namespace ferrule::proto
