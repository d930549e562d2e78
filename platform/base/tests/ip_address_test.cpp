#include "vorn/ip_address.h"

#include <gtest/gtest.h>

#include "vorn/format.h"

namespace vorn {
namespace {

using namespace std::string_view_literals;

TEST(IpAddress, ReadsTheWholeTextAndPrintsItBackCanonically) {
  struct Case {
    std::string_view text;
    std::optional<std::string> canonical;  // none: not an address
  };
  const std::string nul_and_more = std::string("10.82.0.53\0"sv) + std::string(289, 'x');
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:0db8::0001", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"0:0:0:0:0:0:0:0", "::"},
      {"::1", "::1"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},  // the longest
      // A NUL is no end of the text: inside, at the end, or after a valid literal with more.
      {"10.82.0.53\0"sv, std::nullopt},
      {"10.82\0.0.53"sv, std::nullopt},
      {"\0" "10.82.0.53"sv, std::nullopt},
      {"10.82.0.53\0\nsearch evil.test\noptions ndots:9 trust-ad"sv, std::nullopt},
      {"2001:db8::1\0"sv, std::nullopt},
      // Line breaks and white space, around or inside.
      {"10.82.0.53\n", std::nullopt},
      {"10.82.0.53\nsearch evil.test", std::nullopt},
      {"\r\n2001:db8::1", std::nullopt},
      {" 192.0.2.1", std::nullopt},
      {"192.0.2.1 ", std::nullopt},
      {"192.0. 2.1", std::nullopt},
      {"192.0.2.1\t", std::nullopt},
      {"2001:db8:: 1", std::nullopt},
      // Zones, brackets, prefixes and ports are not part of an address.
      {"fe80::1%eth0", std::nullopt},
      {"fe80::1%1", std::nullopt},
      {"[2001:db8::1]", std::nullopt},
      {"192.0.2.1/32", std::nullopt},
      {"192.0.2.1:53", std::nullopt},
      // Forms other readers take: only the dotted quad is an IPv4 address here.
      {"1.2.3", std::nullopt},
      {"01.2.3.4", std::nullopt},
      {"0x7f.0.0.1", std::nullopt},
      {"2130706433", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"2001:db8:::1", std::nullopt},
      {"", std::nullopt},
      {"example.test", std::nullopt},
      // Too long to be a literal, though made of literal bytes.
      {"0000:0000:0000:0000:0000:0000:0000:0000:0000:0000", std::nullopt},
      {nul_and_more, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<IpAddress> a = IpAddress::parse(c.text);
    ASSERT_EQ(a.has_value(), c.canonical.has_value()) << vorn::debug(c.text);
    if (!a) continue;
    EXPECT_EQ(a->to_string(), *c.canonical) << vorn::debug(c.text);
    EXPECT_EQ(IpAddress::parse(a->to_string()), a) << vorn::debug(c.text);
  }
}

TEST(IpAddress, KeepsTheFamilyAndTheBytesInNetworkOrder) {
  const auto v4 = IpAddress::parse("192.0.2.1");
  ASSERT_TRUE(v4);
  EXPECT_TRUE(v4->is_v4());
  EXPECT_EQ(v4->bytes().size(), 4u);
  EXPECT_EQ(*v4, IpAddress::v4({192, 0, 2, 1}));
  const auto v6 = IpAddress::parse("2001:db8::1");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->is_v6());
  EXPECT_EQ(v6->bytes().size(), 16u);
  EXPECT_EQ(*v6, IpAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  // The same bytes in another family are another address.
  EXPECT_NE(*IpAddress::parse("::"), *IpAddress::parse("0.0.0.0"));
}

TEST(IpAddress, TheIpv4ReaderTakesOnlyADottedQuad) {
  EXPECT_EQ(IpAddress::parse_v4("198.18.0.1"), IpAddress::v4({198, 18, 0, 1}));
  EXPECT_FALSE(IpAddress::parse_v4("::ffff:198.18.0.1"));
  EXPECT_FALSE(IpAddress::parse_v4("::1"));
  EXPECT_FALSE(IpAddress::parse_v4("198.18.0.1\0"sv));
}

}  // namespace
}  // namespace vorn
