/*
 * Tests the encoding and decoding of TransportParameters. It checks what a client encodes, and
 * that two seeds give encodings differing in order and grease which still decode alike. It checks
 * that reserved ids are 27 modulo 31, and that server-only parameters round-trip to a client but
 * are refused by a server. A table of raw inputs maps each to acceptance or its error, including
 * duplicates, non-minimal varints, bodies too long or too short, and out-of-range values. The
 * remaining tests check one logged decode failure and the conversion to transport errors. param()
 * and concat() build raw inputs for read directly.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ferrule/proto/coding.h"
#include "ferrule/proto/config.h"
#include "ferrule/proto/transport_parameters.h"
#include "support/capture_logger.h"
#include "support/hex.h"

namespace ferrule::proto {
namespace {

using test::hex;
using test::unhex;
using Error = TransportParameterError;

// Encodes one parameter as an id varint, a body-length varint and the body; for example,
// param(0x01, "05") gives 01 01 05.
std::vector<uint8_t> param(uint64_t id, const std::string& body_hex) {
  auto body = unhex(body_hex);
  std::vector<uint8_t> out;
  write_var(out, id);
  write_var(out, body.size());
  write_bytes(out, body);
  return out;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The ids of an encoding, in order.
std::vector<uint64_t> ids_of(const std::vector<uint8_t>& wire) {
  std::vector<uint64_t> ids;
  Reader r(wire);
  while (r.has_remaining()) {
    ids.push_back(*r.get_var());
    (void)r.skip(*r.get_var());
  }
  return ids;
}

TransportParameters client_params(uint64_t seed) {
  // A fixed seed makes the parameter order and grease repeatable for each seed.
  SeededRng rng(seed);
  return TransportParameters::new_client(TransportConfig{}, EndpointConfig{}, 8,
                                         ConnectionId(unhex("0102030405060708")), rng);
}

// write_order and the grease parameter affect only writing and are not rebuilt by read, so they
// are cleared before comparing.
TransportParameters without_write_state(TransportParameters p) {
  p.write_order.reset();
  p.grease_transport_parameter.reset();
  return p;
}

TEST(TransportParameters, ClientEncodingCarriesWhatItShould) {
  auto p = client_params(1);
  std::vector<uint8_t> wire;
  p.write(wire);
  auto ids = ids_of(wire);
  auto has = [&](uint64_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
  EXPECT_FALSE(has(0x0a));  // AckDelayExponent equals its default
  EXPECT_FALSE(has(0x0b));  // MaxAckDelay too
  EXPECT_FALSE(has(0x02));  // no reset token from a client
  EXPECT_TRUE(has(0x2ab2));
  EXPECT_TRUE(has(0xff04de1b));
  EXPECT_TRUE(has(0x0e));
  size_t reserved = 0;
  // Exactly one id is 27 modulo 31: the single reserved grease parameter.
  for (uint64_t id : ids) reserved += id % 31 == 27;
  EXPECT_EQ(reserved, 1u);

  auto decoded = TransportParameters::read(Side::kServer, wire);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, without_write_state(p));
  EXPECT_EQ(decoded->min_ack_delay, VarInt::from_u32(1000));
  EXPECT_TRUE(decoded->grease_quic_bit);
  EXPECT_EQ(decoded->active_connection_id_limit, VarInt::from_u32(5));
  EXPECT_EQ(decoded->max_udp_payload_size, VarInt::from_u32(1472));
  EXPECT_EQ(decoded->max_datagram_frame_size, VarInt::from_u32(65535));
  EXPECT_EQ(decoded->max_idle_timeout, VarInt::from_u32(30000));
  // A client sends no stateless reset token.
  EXPECT_FALSE(decoded->stateless_reset_token);
}

TEST(TransportParameters, EncodingsDifferInOrderAndGreaseButDecodeAlike) {
  auto a = client_params(1);
  auto b = client_params(2);
  std::vector<uint8_t> wa, wb;
  a.write(wa);
  b.write(wb);
  // Different seeds change the order of ids in the encoding.
  EXPECT_NE(ids_of(wa), ids_of(wb));
  auto da = TransportParameters::read(Side::kServer, wa);
  auto db = TransportParameters::read(Side::kServer, wb);
  ASSERT_TRUE(da && db);
  EXPECT_EQ(*da, *db);
}

TEST(TransportParameters, ReservedParameterIdsAreCongruentTo27) {
  SeededRng rng(7);
  bool saw_empty = false;
  for (int i = 0; i < 200; ++i) {
    auto g = ReservedTransportParameter::random(rng);
    EXPECT_EQ(g.id.into_inner() % 31, 27u);
    EXPECT_LE(g.payload_len, 15);
    // An empty reserved body must still encode into something read accepts.
    if (g.payload_len == 0) {
      saw_empty = true;
      TransportParameters p;
      p.grease_transport_parameter = g;
      std::vector<uint8_t> wire;
      p.write(wire);
      EXPECT_TRUE(TransportParameters::read(Side::kClient, wire));
    }
  }
  // Seed 7 must produce at least one empty payload among the 200 draws, or the empty case went
  // untested.
  EXPECT_TRUE(saw_empty);
}

TEST(TransportParameters, ServerParametersRoundTripToAClient) {
  TransportParameters p;
  p.stateless_reset_token = ResetToken{};
  p.stateless_reset_token->bytes[0] = 9;
  p.original_dst_cid = ConnectionId(unhex("8394c8f03e515708"));
  // An empty retry source id must still round-trip as present.
  p.retry_src_cid = ConnectionId();
  p.disable_active_migration = true;
  p.preferred_address = PreferredAddress{SocketAddressV4{{127, 0, 0, 1}, 4433}, std::nullopt,
                                         ConnectionId(unhex("aabb")), ResetToken{}};
  p.ack_delay_exponent = VarInt::from_u32(20);
  p.max_ack_delay = VarInt::from_u32(16383);
  std::vector<uint8_t> wire;
  p.write(wire);
  auto decoded = TransportParameters::read(Side::kClient, wire);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, p);
  // A server refuses the same from a client.
  auto refused = TransportParameters::read(Side::kServer, wire);
  ASSERT_FALSE(refused);
  // These parameters come only from a server, so a server receiving them reports an illegal value.
  EXPECT_EQ(refused.error(), Error::kIllegalValue);
}

TEST(TransportParameters, RejectsWhatItShould) {
  const std::string token16 = "000102030405060708090a0b0c0d0e0f";
  // pa_zero and pa_ok differ only in their first six bytes; both then hold a one-byte cid and a
  // 16-byte token.
  const std::string pa_zero = std::string(2 * 24, '0') + "01aa" + token16;
  const std::string pa_ok = "7f000001" "115c" + std::string(2 * 18, '0') + "01aa" + token16;
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
    Side receiver;
    std::optional<Error> expected;  // absent: accepted
  };
  const Case cases[] = {
      {"skips 0x1f with 3-byte body", param(0x1f, "010203"), Side::kClient, std::nullopt},
      {"skips unknown 0x40", param(0x40, "aa"), Side::kClient, std::nullopt},
      {"max_udp_payload 1199", param(0x03, "44af"), Side::kClient, Error::kIllegalValue},
      {"max_udp_payload 1200", param(0x03, "44b0"), Side::kClient, std::nullopt},
      {"idle timeout twice", concat({param(0x01, "05"), param(0x01, "05")}), Side::kClient, Error::kMalformed},
      {"idle timeout 5 in one byte", param(0x01, "05"), Side::kClient, std::nullopt},
      {"idle timeout 5 in two bytes", param(0x01, "4005"), Side::kClient, Error::kMalformed},
      {"varint shorter than its length", param(0x04, "0500"), Side::kClient, Error::kMalformed},
      {"varint longer than its length", param(0x04, "40"), Side::kClient, Error::kMalformed},
      {"datagram size length 9", param(0x20, "c0000000000000ffff"), Side::kClient, Error::kMalformed},
      {"datagram size with trailing byte", param(0x20, "0500"), Side::kClient, Error::kMalformed},
      {"datagram size twice", concat({param(0x20, "05"), param(0x20, "05")}), Side::kClient, Error::kMalformed},
      {"min_ack_delay 25001", param(0xff04de1b, "800061a9"), Side::kClient, Error::kIllegalValue},
      {"min_ack_delay 25000", param(0xff04de1b, "800061a8"), Side::kClient, std::nullopt},
      {"min_ack_delay with trailing byte", param(0xff04de1b, "0500"), Side::kClient, Error::kMalformed},
      {"min_ack_delay repeated replaces", concat({param(0xff04de1b, "05"), param(0xff04de1b, "06")}),
       Side::kClient, std::nullopt},
      {"ack delay exponent 21", param(0x0a, "15"), Side::kClient, Error::kIllegalValue},
      {"max ack delay 2^14", param(0x0b, "80004000"), Side::kClient, Error::kIllegalValue},
      {"cid limit 1", param(0x0e, "01"), Side::kClient, Error::kIllegalValue},
      {"streams above 2^60", param(0x08, "d000000000000001"), Side::kClient, Error::kIllegalValue},
      {"cid of 21 bytes", param(0x0f, std::string(42, 'a')), Side::kClient, Error::kMalformed},
      {"reset token of 15 bytes", param(0x02, std::string(30, '0')), Side::kClient, Error::kMalformed},
      {"migration with a body", param(0x0c, "00"), Side::kClient, Error::kMalformed},
      {"grease bit with a body", param(0x2ab2, "00"), Side::kClient, Error::kMalformed},
      {"preferred address without any family", param(0x0d, pa_zero), Side::kClient, Error::kIllegalValue},
      {"preferred address", param(0x0d, pa_ok), Side::kClient, std::nullopt},
      {"preferred address with trailing byte", param(0x0d, pa_ok + "00"), Side::kClient, Error::kMalformed},
      {"preferred address cut short", param(0x0d, pa_ok.substr(0, pa_ok.size() - 2)), Side::kClient,
       Error::kMalformed},
      {"preferred address without a cid", param(0x0d, "7f000001115c" + std::string(36, '0') + "00" + token16),
       Side::kClient, Error::kIllegalValue},
      {"preferred address to a server", param(0x0d, pa_ok), Side::kServer, Error::kIllegalValue},
      {"length past the end", unhex("01 05 01"), Side::kClient, Error::kMalformed},
      {"truncated length", unhex("01"), Side::kClient, Error::kMalformed},
  };
  for (const auto& c : cases) {
    auto r = TransportParameters::read(c.receiver, c.wire);
    // For an accepted case, the failure message shows the error if read refused it.
    if (!c.expected) {
      EXPECT_TRUE(r) << c.name << ": " << to_string(r.error());
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.expected) << c.name;
    }
  }
  // A repeated min_ack_delay is not malformed; the later value, 6, replaces the earlier one.
  auto replaced = TransportParameters::read(Side::kClient, concat({param(0xff04de1b, "05"), param(0xff04de1b, "06")}));
  EXPECT_EQ(replaced->min_ack_delay, VarInt::from_u32(6));
}

TEST(TransportParameters, TruncatedDatagramSizeIsLogged) {
  test::CaptureLogger logs;
  // An empty body for this parameter fails while decoding, and the failure is logged.
  auto r = TransportParameters::read(Side::kClient, param(0x20, ""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::kMalformed);
  EXPECT_TRUE(logs.contains("Failed to decode max_datagram_frame_size: unexpected end of buffer"));

  auto too_long = TransportParameters::read(Side::kClient, param(0x20, "c0000000000000ffff"));
  ASSERT_FALSE(too_long);
  // The 9-byte body is refused before any decode attempt, so no second line is logged.
  EXPECT_EQ(logs.messages().size(), 1u);  // refused without decoding
}

TEST(TransportParameters, ErrorsBecomeTransportParameterErrors) {
  // Every parameter error maps to the transport-parameter code, with the error's text as the
  // reason.
  auto e = to_transport_error(Error::kIllegalValue);
  EXPECT_EQ(e.code, Code::kTransportParameterError);
  EXPECT_EQ(e.reason, "illegal value");
  EXPECT_EQ(to_string(Error::kMalformed), "malformed");
  EXPECT_EQ(debug_name(transport_parameter_at(20)), "MinAckDelayDraft07");
}

}  // namespace
}  // namespace ferrule::proto
