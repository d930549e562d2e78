/*
 * Checks OwnListeners::reached_by, which decides whether a destination would connect back to one
 * of the added listeners, across IP, loopback, unspecified, IPv4-mapped, localhost-style and
 * numeric-name destinations. It also checks the error that own_listener_refusal builds for such a
 * destination.
 */
#include "brimlet/proxy/own_listeners.h"

#include <gtest/gtest.h>

namespace brimlet {
namespace {

// Builds an IP destination from a literal; make_address throws on text that is not an address, so
// every table entry must be a valid literal.
SocksAddr ip(const char* text, std::uint16_t port) { return SocksAddr(asio::ip::make_address(text), port); }

// With listeners on 127.0.0.1:1086 and 127.0.0.1:1087: which destinations connect to them.
TEST(OwnListeners, WhatReachesTheListeners) {
  OwnListeners own;
  own.add(SocketAddr(asio::ip::make_address("127.0.0.1"), 1086));
  own.add(SocketAddr(asio::ip::make_address("127.0.0.1"), 1087));
  // Each case's name goes to SCOPED_TRACE below, so a failing expectation names its row; ports
  // other than 1086 and 1087 must miss even on loopback.
  struct Case {
    const char* name;
    SocksAddr destination;
    bool reached;
  } cases[] = {
      {"the address itself", ip("127.0.0.1", 1086), true},
      {"the other listener", ip("127.0.0.1", 1087), true},
      {"any loopback address", ip("127.200.0.9", 1086), true},
      {"the unspecified address", ip("0.0.0.0", 1087), true},
      {"IPv6 loopback", ip("::1", 1086), true},
      {"the IPv6 unspecified address", ip("::", 1086), true},
      {"IPv4-mapped loopback", ip("::ffff:127.0.0.1", 1087), true},
      {"localhost", SocksAddr::domain("localhost", 1086), true},
      {"localhost with a final dot, any case", SocksAddr::domain("LocalHost.", 1087), true},
      {"a name under localhost", SocksAddr::domain("app.localhost", 1086), true},
      {"an address literal as a name", SocksAddr::domain("127.0.0.1", 1086), true},
      {"a bracketed IPv6 literal as a name", SocksAddr::domain("[::1]", 1087), true},
      {"a short numeric name", SocksAddr::domain("127.1", 1086), true},
      {"a hexadecimal numeric name", SocksAddr::domain("0x7f000001", 1087), true},
      {"a decimal numeric name", SocksAddr::domain("2130706433", 1086), true},
      {"another port", ip("127.0.0.1", 1088), false},
      {"another host", ip("10.0.0.1", 1086), false},
      {"a name that merely ends in localhost", SocksAddr::domain("notlocalhost", 1086), false},
      {"a name under localhost's parent", SocksAddr::domain("localhost.example", 1086), false},
      {"an ordinary name (not looked up)", SocksAddr::domain("example.com", 1086), false},
      {"a mapped address elsewhere", ip("::ffff:10.0.0.1", 1086), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(own.reached_by(c.destination), c.reached);
  }
  // The refusal message ends with the destination written as host:port, and its kind is
  // kPermissionDenied.
  EXPECT_EQ(own_listener_refusal(SocksAddr::domain("localhost", 1086)).message(),
            "拒绝连接到本机代理自身的监听地址: localhost:1086");
  EXPECT_EQ(own_listener_refusal(ip("127.0.0.1", 1086)).kind(), IoErrorKind::kPermissionDenied);
}

TEST(OwnListeners, AListenerOnAnotherAddressIsReachedThereToo) {
  OwnListeners own;
  own.add(SocketAddr(asio::ip::make_address("10.1.2.3"), 8080));
  EXPECT_TRUE(own.reached_by(ip("10.1.2.3", 8080)));
  EXPECT_TRUE(own.reached_by(ip("127.0.0.1", 8080)));
  EXPECT_FALSE(own.reached_by(ip("10.1.2.4", 8080)));
  EXPECT_FALSE(OwnListeners().reached_by(ip("127.0.0.1", 8080)));
}

}  // namespace
}  // namespace brimlet
