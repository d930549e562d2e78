// The protocol endpoint's services: connection IDs, reset tokens, stateless resets, the
// token cache and connect errors.
#include <gtest/gtest.h>

#include <set>

#include "ferrule/proto/cid_generator.h"
#include "ferrule/proto/constant_time.h"
#include "ferrule/proto/crypto/packet_protection.h"
#include "ferrule/proto/crypto/tls.h"
#include "ferrule/proto/endpoint.h"
#include "ferrule/proto/token_memory_cache.h"

namespace ferrule::proto {
namespace {

using namespace std::chrono_literals;

// Every call builds the key from the same 64 bytes, so a token made with the key from one call
// matches one made with the key from another, which the reset test below relies on.
std::shared_ptr<crypto::HmacKey> fixed_key() {
  std::array<uint8_t, 64> k{};
  k.fill(3);
  return crypto::make_hmac_sha256(k);
}

// The generator factory uses seed 42, the same seed the tests give the generators they build
// themselves, so IDs those generators make are ones this endpoint's generator accepts.
std::shared_ptr<const EndpointConfig> config() {
  EndpointConfig c(fixed_key());
  c.rng_seed = std::array<uint8_t, 32>{1, 2, 3};
  c.cid_generator_factory = [] { return std::make_unique<HashedConnectionIdGenerator>(42); };
  return std::make_shared<const EndpointConfig>(c);
}

// Two fresh IDs differ within their first three bytes. Validation fails for another seed, for a
// single flipped bit in the last byte and for a 20-byte ID that was never generated.
TEST(CidGenerator, IdsValidateOnlyUnchanged) {
  HashedConnectionIdGenerator gen(42);
  const ConnectionId a = gen.generate_cid();
  const ConnectionId b = gen.generate_cid();
  EXPECT_EQ(a.size(), 8u);
  EXPECT_NE(ConnectionId(a.span().first(3)), ConnectionId(b.span().first(3)));
  EXPECT_TRUE(gen.validate(a));
  EXPECT_FALSE(HashedConnectionIdGenerator(43).validate(a));
  std::vector<uint8_t> changed(a.begin(), a.end());
  changed.back() ^= 1;
  EXPECT_FALSE(gen.validate(ConnectionId(changed)));
  EXPECT_FALSE(gen.validate(ConnectionId(std::vector<uint8_t>(20, 7))));
  EXPECT_FALSE(gen.cid_lifetime().has_value());
}

// The token depends only on the key and the ID: the same pair gives the same token, and a
// different ID gives a different one.
TEST(ResetTokens, AreDeterministicPerKeyAndId) {
  const auto key = fixed_key();
  const ConnectionId id(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(make_reset_token(*key, id), make_reset_token(*key, id));
  EXPECT_NE(make_reset_token(*key, id), make_reset_token(*key, ConnectionId(std::vector<uint8_t>{1, 2, 3})));
}

// Reset tokens are compared a word at a time: a difference in any byte of either word counts.
TEST(StatelessReset, TokenComparisonSeesADifferenceInEveryByte) {
  // Every byte gets a distinct value. Flipping the low bit of each byte in turn shows that a
  // change at any position is seen.
  std::array<uint8_t, kResetTokenSize> a{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(0x30 + i);
  EXPECT_FALSE(constant_time_ne(a, a));
  for (size_t i = 0; i < a.size(); ++i) {
    std::array<uint8_t, kResetTokenSize> b = a;
    b[i] ^= 0x01;
    EXPECT_TRUE(constant_time_ne(a, b)) << "byte " << i;
  }
}

TEST(StatelessReset, SizesFollowTheDatagramThatCausedIt) {
  Endpoint ep(config());
  const SocketAddr remote = SocketAddr::v4({127, 0, 0, 1}, 9);
  const ConnectionId id(std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1});
  Instant now = Instant{} + 100s;
  std::vector<uint8_t> buf;
  // A 21-byte trigger gets no reset. A 22-byte trigger gets a 21-byte one, so the reply is one
  // byte shorter than the datagram that caused it.
  EXPECT_FALSE(ep.stateless_reset(now, 21, remote, std::nullopt, id, buf));

  auto t = ep.stateless_reset(now, 22, remote, std::nullopt, id, buf);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->size, 21u);
  // The reset looks like a short-header packet, with the top bit clear and the 0x40 bit set. Its
  // last 16 bytes are the token derived from the key and the ID.
  EXPECT_EQ(buf[0] & 0x80, 0);
  EXPECT_EQ(buf[0] & 0x40, 0x40);
  const ResetToken token = make_reset_token(*fixed_key(), id);
  EXPECT_TRUE(std::equal(token.bytes.begin(), token.bytes.end(), buf.end() - 16));

  // One reset per minimum interval.
  buf.clear();
  // A reset asked for 10 ms after the last one is refused. The loop's 20 ms steps are each
  // granted, so the minimum interval lies between those two gaps.
  EXPECT_FALSE(ep.stateless_reset(now + 10ms, 1200, remote, std::nullopt, id, buf));
  for (int i = 0; i < 50; ++i) {
    now += 20ms;
    buf.clear();
    auto big = ep.stateless_reset(now, 1200, remote, std::nullopt, id, buf);
    ASSERT_TRUE(big.has_value());
    // For a 1200-byte trigger, the reset size stays between 41 and 1198 bytes.
    EXPECT_GE(big->size, 41u);
    EXPECT_LE(big->size, 1198u);
    EXPECT_EQ(buf[0] & 0xc0, 0x40);
  }
}

TEST(EndpointRouting, UnknownShortPacketsGetAResetOnlyForOurIds) {
  Endpoint ep(config());
  HashedConnectionIdGenerator gen(42);
  const SocketAddr remote = SocketAddr::v4({127, 0, 0, 1}, 9);
  // Each test packet is a first byte of 0x41, then the destination ID, then 0x55 filler up to 100
  // bytes.
  auto packet = [](const ConnectionId& dst) {
    std::vector<uint8_t> d = {0x41};
    d.insert(d.end(), dst.begin(), dst.end());
    d.resize(100, 0x55);
    return BytesMut(std::move(d));
  };
  std::vector<uint8_t> buf;
  // An ID from the seed-42 generator validates, so the endpoint answers with a Transmit holding a
  // reset shorter than the 100-byte trigger.
  auto ev = ep.handle(Instant{} + 1s, remote, std::nullopt, std::nullopt, packet(gen.generate_cid()), buf);
  ASSERT_TRUE(ev.has_value());
  EXPECT_TRUE(std::holds_alternative<Transmit>(ev->value));
  EXPECT_LT(buf.size(), 100u);

  buf.clear();
  const ConnectionId foreign(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});
  // An ID the generator did not make produces no event, and nothing is written to the buffer.
  EXPECT_FALSE(ep.handle(Instant{} + 2s, remote, std::nullopt, std::nullopt, packet(foreign), buf).has_value());
  EXPECT_TRUE(buf.empty());
}

TEST(EndpointConnect, RefusesWhatItCannotDial) {
  auto verifier = crypto::TrustStoreVerifier::with_roots("");
  EXPECT_FALSE(verifier.has_value());  // no roots at all is not a trust store
  auto tls = crypto::QuicClientConfig::create({{"h3"}, nullptr});
  ASSERT_TRUE(tls.has_value());
  Endpoint ep(config());
  ClientConfig cc(*tls);
  const Instant now = Instant{} + 1s;
  const SocketAddr good = SocketAddr::v4({127, 0, 0, 1}, 443);

  // Port 0 is refused, and the error text repeats the whole address.
  auto r = ep.connect(now, cc, SocketAddr::v4({127, 0, 0, 1}, 0), "localhost");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "invalid remote address: 127.0.0.1:0");
  r = ep.connect(now, cc, good, "not a name");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "invalid server name: not a name");
  cc.version = 2;
  r = ep.connect(now, cc, good, "localhost");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "unsupported QUIC version");
  // None of the three refusals leaves a connection behind.
  EXPECT_EQ(ep.open_connections(), 0u);

  cc.version = 0xff00001d;
  // An IP literal is accepted as the server name. The new connection has a first flight of at
  // least 1200 bytes ready to send.
  r = ep.connect(now, cc, good, "127.0.0.1");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(ep.open_connections(), 1u);
  EXPECT_FALSE(ep.cids_exhausted());
  // The first flight is there to send.
  std::vector<uint8_t> buf;
  EXPECT_TRUE(r->second->poll_transmit(now, 1, buf).has_value());
  EXPECT_GE(buf.size(), 1200u);
}

TEST(ConnectErrors, PrintTheirTexts) {
  EXPECT_EQ(ConnectError(ConnectError::EndpointStopping{}).to_string(), "endpoint stopping");
  EXPECT_EQ(ConnectError(ConnectError::CidsExhausted{}).to_string(), "CIDs exhausted");
  EXPECT_EQ(ConnectError(ConnectError::NoDefaultClientConfig{}).to_string(), "no default client config");
  EXPECT_EQ(ConnectError(ConnectError::InvalidServerName{"a b"}).debug_string(), "InvalidServerName(\"a b\")");
}

TEST(TokenMemoryCache, KeepsTheNewestTokensOfTheRecentNames) {
  TokenMemoryCache cache;
  // The default cache keeps two tokens per name: the third insert pushes out "t1", and take hands
  // back the oldest token kept first.
  for (const char* t : {"t1", "t2", "t3"}) cache.insert("a.test", Bytes::copy_from(t));
  EXPECT_EQ(cache.take("a.test")->as_string_view(), "t2");
  EXPECT_EQ(cache.take("a.test")->as_string_view(), "t3");
  EXPECT_FALSE(cache.take("a.test").has_value());

  TokenMemoryCache small(3, 2);
  small.insert("one", Bytes::copy_from("1"));
  small.insert("two", Bytes::copy_from("2"));
  small.insert("three", Bytes::copy_from("3"));
  // Inserting "one" again refreshes it, so adding a fourth name evicts "two" instead of "one".
  small.insert("one", Bytes::copy_from("1b"));  // "two" is now the least recently used
  small.insert("four", Bytes::copy_from("4"));
  EXPECT_FALSE(small.take("two").has_value());
  EXPECT_TRUE(small.take("one").has_value());
  EXPECT_TRUE(small.take("three").has_value());
  EXPECT_TRUE(small.take("four").has_value());

  // With a zero first argument, the cache keeps no token at all.
  TokenMemoryCache none(0, 2);
  none.insert("x", Bytes::copy_from("1"));
  EXPECT_FALSE(none.take("x").has_value());
}

}  // namespace
}  // namespace ferrule::proto
