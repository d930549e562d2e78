/*
 * Tests the session value types: SocksAddr parsing and display for address and domain
 * destinations, Session defaults and copy independence, and the IoError kinds mapped from system
 * codes along with message wrapping for an outbound.
 */
#include "brimlet/session.h"

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <cerrno>
#include <string>

#include "vorn/format.h"

namespace brimlet {
namespace {

TEST(SocksAddr, ParsesLiteralsDomainsAndRejectsLongNames) {
  // Only a plain literal becomes an IP. Brackets, a zone suffix or leading zeros leave the text a
  // domain, and the empty string is accepted as a domain.
  struct Case {
    std::string text;
    std::uint16_t port;
    bool ip;
    std::string display;
  } cases[] = {
      {"10.0.0.1", 80, true, "10.0.0.1:80"},
      {"::1", 53, true, "[::1]:53"},
      {"2001:db8::1", 443, true, "[2001:db8::1]:443"},
      {"[::1]", 53, false, "[::1]:53"},          // brackets are not part of a literal
      {"fe80::1%4", 53, false, "fe80::1%4:53"},  // nor is a zone
      {"010.0.0.1", 80, false, "010.0.0.1:80"},  // leading zeros are not dotted-quad
      {"example.com", 443, false, "example.com:443"},
      {"", 1, false, ":1"},
      {std::string(255, 'a'), 7, false, std::string(255, 'a') + ":7"},
  };
  // IPv6 addresses are shown in brackets, while domains are shown as given followed by the port.
  for (const auto& c : cases) {
    auto a = SocksAddr::parse(c.text, c.port);
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(a->is_ip(), c.ip) << c.text;
    EXPECT_EQ(a->to_string(), c.display) << c.text;
    EXPECT_EQ(a->port(), c.port);
  }
  // 255 bytes is the longest accepted name, and 256 fails with a kOther error.
  auto long_name = SocksAddr::parse(std::string(256, 'a'), 80);
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error().message(), "domain too long");
  EXPECT_EQ(long_name.error().kind(), IoErrorKind::kOther);
}

TEST(SocksAddr, HostAndIpOfBothAlternatives) {
  SocksAddr v6(asio::ip::make_address("2001:db8::1"), 443);
  EXPECT_EQ(v6.host(), "2001:db8::1");
  EXPECT_EQ(v6.to_string(), "[2001:db8::1]:443");
  EXPECT_EQ(v6.ip(), asio::ip::make_address("2001:db8::1"));

  // A domain keeps its case, and ip() is empty for it.
  SocksAddr d = SocksAddr::domain("Example.ORG", 53);
  EXPECT_FALSE(d.ip());
  EXPECT_EQ(d.host(), "Example.ORG");
  // {} prints host:port, while {:?} prints the debug form naming the domain alternative.
  EXPECT_EQ(vorn::format("{} {:?}", d, d), "Example.ORG:53 Domain(\"Example.ORG\", 53)");

  SocksAddr copy = d;
  EXPECT_EQ(copy, d);
}

TEST(Session, DefaultsAndDeepCopy) {
  Session s;
  EXPECT_EQ(s.network, Network::kTcp);
  EXPECT_EQ(s.destination.to_string(), "0.0.0.0:0");
  EXPECT_EQ(s.source.to_string(), "0.0.0.0:0");
  EXPECT_EQ(s.local_addr, unspecified_bind_addr());
  EXPECT_TRUE(s.inbound_tag.empty());
  EXPECT_TRUE(s.outbound_tag.empty());

  s.destination = SocksAddr::domain("a.example", 443);
  s.inbound_tag = "tun";
  // The copy is changed afterwards, and the original keeps its own destination and empty outbound
  // tag.
  Session copy = s;
  copy.outbound_tag = "Direct";
  copy.destination = SocksAddr::domain("b.example", 443);
  EXPECT_EQ(s.destination.host(), "a.example");
  EXPECT_TRUE(s.outbound_tag.empty());
}

TEST(IoError, KindsFromSystemCodesAndWrapping) {
  struct Case {
    std::error_code code;
    IoErrorKind kind;
  } cases[] = {
      {std::error_code(ETIMEDOUT, std::system_category()), IoErrorKind::kTimedOut},
      {std::error_code(EACCES, std::system_category()), IoErrorKind::kPermissionDenied},
      {std::error_code(ENOENT, std::system_category()), IoErrorKind::kNotFound},
      {std::error_code(EINVAL, std::system_category()), IoErrorKind::kInvalidInput},
      {std::error_code(ECONNREFUSED, std::system_category()), IoErrorKind::kOther},
      {asio::error::eof, IoErrorKind::kUnexpectedEof},
  };
  // Known errno values map to their own kinds, other system codes such as ECONNREFUSED fall back
  // to kOther, and the asio end-of-file code maps to kUnexpectedEof. The message is always the
  // code's own text.
  for (const auto& c : cases) {
    IoError e = IoError::from_code(c.code);
    EXPECT_EQ(e.kind(), c.kind) << c.code.message();
    EXPECT_EQ(e.message(), c.code.message());
  }
  // for_outbound keeps the kind and prefixes the message with the outbound tag.
  IoError wrapped = IoError::invalid_input("could not resolve to any address").for_outbound("Direct");
  EXPECT_EQ(wrapped.kind(), IoErrorKind::kInvalidInput);
  EXPECT_EQ(wrapped.message(), "去往 Direct: could not resolve to any address");
  EXPECT_EQ(vorn::format("{:?}", IoError::timed_out("x")),
            "IoError { kind: TimedOut, message: \"x\" }");
}

}  // namespace
}  // namespace brimlet
