// The TLS session glue without a server: versions, names, the exporter and what may not
// arrive in 1-RTT CRYPTO data.
#include <gtest/gtest.h>

#include "ferrule/proto/crypto/tls.h"
#include "ferrule/proto/random.h"

namespace ferrule::proto::crypto {
namespace {

// The config creation must succeed; each test starts a fresh session from it.
std::shared_ptr<QuicClientConfig> client() {
  auto c = QuicClientConfig::create({{"vorn-test"}, nullptr});
  EXPECT_TRUE(c.has_value());
  return *c;
}

// Only the source connection id is set; the other parameters keep their defaults.
TransportParameters params() {
  TransportParameters p;
  p.initial_src_cid = ConnectionId(std::vector<uint8_t>{1, 2, 3, 4});
  return p;
}

// Each version either starts a session or fails; names that are neither hostnames nor IP literals
// fail with the name echoed in the message.
TEST(TlsSession, VersionsAndServerNames) {
  struct Case {
    uint32_t version;
    const char* name;
    const char* error;  // nullptr: starts
  };
  const Case cases[] = {
      {0xff00001d, "localhost", nullptr},
      {0xff000021, "api.vorn.test", nullptr},
      {1, "192.0.2.1", nullptr},
      {1, "2001:db8::1", nullptr},
      {2, "localhost", "unsupported QUIC version"},
      {1, "bad name", "invalid server name: bad name"},
      {1, "", "invalid server name: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = client()->start_session(c.version, c.name, params());
    if (c.error == nullptr) {
      ASSERT_TRUE(s.has_value()) << s.error().to_string();
      EXPECT_TRUE((*s)->is_handshaking());
      // The ClientHello is ready at the Initial level, and no keys yet.
      std::vector<uint8_t> out;
      // The Initial level hands out handshake bytes but no key change.
      EXPECT_FALSE((*s)->write_handshake(SpaceId::kInitial, out).has_value());
      ASSERT_FALSE(out.empty());
      EXPECT_EQ(out[0], 1);  // ClientHello
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().to_string(), c.error);
    }
  }
}

// Exporting fails for an empty output and before the handshake ends; handshake-derived data is
// absent as well.
TEST(TlsSession, ExporterRefusesEmptyOutputAndUnfinishedHandshakes) {
  auto s = client()->start_session(1, "localhost", params());
  ASSERT_TRUE(s.has_value());
  std::array<uint8_t, 16> out{};
  EXPECT_FALSE((*s)->export_keying_material(std::span<uint8_t>(), "label", {}).has_value());
  EXPECT_FALSE((*s)->export_keying_material(out, "label", {}).has_value());
  EXPECT_FALSE((*s)->handshake_data().has_value());
  EXPECT_FALSE((*s)->transport_parameters().has_value());
  EXPECT_FALSE((*s)->next_1rtt_keys().has_value());
}

TEST(TlsSession, KeyUpdateMessageIn1RttIsAProtocolErrorNotACrash) {
  auto s = client()->start_session(1, "localhost", params());
  ASSERT_TRUE(s.has_value());
  // A NewSessionTicket-sized message header split across reads, then a KeyUpdate.
  const uint8_t ticket_header[] = {4, 0, 0, 2};
  const uint8_t key_update[] = {0xaa, 0xbb, 24, 0, 0, 1, 0};
  (void)(*s)->read_handshake(SpaceId::kData, ticket_header);
  auto r = (*s)->read_handshake(SpaceId::kData, key_update);
  ASSERT_FALSE(r.has_value());
  // The bad message surfaces as an error carrying a code, not as a crash.
  EXPECT_EQ(r.error().code, Code(0x10a));
}

TEST(TlsSession, RetryWithAShortPayloadIsInvalid) {
  auto s = client()->start_session(1, "localhost", params());
  ASSERT_TRUE(s.has_value());
  const std::vector<uint8_t> header = {0xf0, 0, 0, 0, 1, 0, 0};
  // A 15-byte retry payload is refused as too short.
  EXPECT_FALSE((*s)->is_valid_retry(ConnectionId(std::vector<uint8_t>{1}), header, std::vector<uint8_t>(15)));
}

}  // namespace
}  // namespace ferrule::proto::crypto
