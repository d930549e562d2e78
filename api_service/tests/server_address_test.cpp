#include "link/server_address.h"

#include <gtest/gtest.h>

namespace vorn::api {
namespace {

TEST(ServerAddress, SplitsHostAndPortAsTheLinkReadsThem) {
  struct Case {
    std::string text;
    std::string host;
    std::uint16_t port;
    bool literal;
  };
  const Case cases[] = {
      {"api.vorn.test:8443", "api.vorn.test", 8443, false},
      {"api.vorn.test:+8443", "api.vorn.test", 8443, false},   // one plus sign is taken
      {"api.vorn.test:++8443", "api.vorn.test", 443, false},   // two are not
      {"api.vorn.test:-1", "api.vorn.test", 443, false},
      {"api.vorn.test:65535", "api.vorn.test", 65535, false},
      {"api.vorn.test:65536", "api.vorn.test", 443, false},
      {"api.vorn.test:99999999999999999999", "api.vorn.test", 443, false},
      {"api.vorn.test:", "api.vorn.test", 443, false},
      {"api.vorn.test:https", "api.vorn.test", 443, false},
      {"a:b:8443", "a:b", 8443, false},                        // the last colon splits
      {"127.0.0.1:8443", "127.0.0.1", 8443, true},
      {"[::1]:8443", "::1", 8443, true},
      {"[::1]:", "::1", 443, true},
      {"[nope]:8443", "[nope]", 8443, false},                   // brackets only hold addresses
      {"::1:8443", "::1", 8443, false},                         // unbracketed: a name, never resolvable
      {"[127.0.0.1]:8443", "[127.0.0.1]", 8443, false},         // brackets hold IPv6 alone
      // The whole host counts: a NUL in it is no end of an address.
      {std::string("127.0.0.1\0.evil:8443", 20), std::string("127.0.0.1\0.evil", 15), 8443, false},
      {std::string("[::1\0]:8443", 11), std::string("[::1\0]", 6), 8443, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = parse_server_host(c.text);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->literal.has_value(), c.literal);
  }
}

TEST(ServerAddress, RefusesATextWithoutColonOrHost) {
  for (const char* text : {"api.vorn.test", "", ":8443", "[]:8443", "[::1]", "[::1"}) {
    SCOPED_TRACE(text);
    auto a = parse_server_host(text);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), std::string("无效的地址格式: ") + text);
  }
}

}  // namespace
}  // namespace vorn::api
