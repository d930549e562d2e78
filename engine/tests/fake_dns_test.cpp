#include "brimlet/fake_dns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/dns_wire.h"

namespace brimlet {
namespace {

using testing::dns_query;
using testing::hex;
using testing::QueryOptions;

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

// Asks for an A record of `name` and gives the answered address, if any.
std::optional<std::string> answer_a(FakeDns& fake, const std::string& name) {
  auto reply = fake.generate_fake_response(dns_query(name + "."));
  if (!reply || reply->size() < 4) return std::nullopt;
  // The last four bytes are read as the address, which holds only because an A reply ends with its
  // single answer's data; for a reply without an answer these bytes would come from the question,
  // so use this only for A queries.
  auto b = *reply;
  return asio::ip::address_v4({b[b.size() - 4], b[b.size() - 3], b[b.size() - 2],
                               b[b.size() - 1]})
      .to_string();
}

TEST(FakeDns, AnswersWithPoolAddressesAndExactBytes) {
  FakeDns fake(FakeDnsMode::kExclude);
  auto reply = fake.generate_fake_response(dns_query("example.com."));
  ASSERT_TRUE(reply);
  // Bytes 2 and 3 are the flags, the counts are one question and one answer, and the answer's name
  // is the compression pointer c00c back to offset 12, where the question name starts.
  EXPECT_EQ(hex(*reply),
            "1234"          // id
            "8100"          // response, QUERY, RD copied; NOERROR
            "0001000100000000"
            "076578616d706c6503636f6d0000010001"  // example.com. A IN
            "c00c000100010000000100" "04c6120001");  // A, TTL 1, 198.18.0.1
  // A second query for a known name reuses its address instead of taking a new one.
  EXPECT_EQ(answer_a(fake, "example.com"), "198.18.0.1");  // reused
  EXPECT_EQ(answer_a(fake, "second.example"), "198.18.0.2");
  EXPECT_EQ(fake.query_domain(ip("198.18.0.2")), "second.example");
  EXPECT_EQ(fake.query_fake_ip("example.com"), ip("198.18.0.1"));
  // .0.3 was never handed out and IPv6 lies outside the pool, so both lookups are empty.
  EXPECT_FALSE(fake.query_domain(ip("198.18.0.3")));
  EXPECT_FALSE(fake.query_domain(ip("::1")));
}

TEST(FakeDns, HeaderBitsFollowTheRequest) {
  struct Case {
    QueryOptions query;
    std::string flags;
  } cases[] = {
      {{.rd = false}, "8000"},
      {{.rd = true, .cd = true}, "8110"},
      {{.rd = true, .cd = true, .opcode = 2}, "9000"},  // STATUS: RD and CD cleared
  };
  for (const auto& c : cases) {
    FakeDns fake(FakeDnsMode::kExclude);
    auto reply = fake.generate_fake_response(dns_query("a.test.", c.query));
    ASSERT_TRUE(reply);
    // Hex characters 4 to 7 are header bytes 2 and 3; for example 8110 is QR plus RD and CD copied
    // from the query, while opcode 2 gives 9000 with the opcode echoed and neither bit kept.
    EXPECT_EQ(hex(*reply).substr(4, 4), c.flags);
  }
}

TEST(FakeDns, SkipsNetworkAndBroadcastAddressesAndWrapsAround) {
  FakeDns fake(FakeDnsMode::kExclude);
  // 256 blocks of /24 each lose .0 and .255, leaving 254 hosts apiece, 65024 addresses in all.
  const std::size_t pool = 256 * 254;
  std::string last;
  for (std::size_t i = 0; i < pool; ++i) {
    auto a = answer_a(fake, "d" + std::to_string(i) + ".test");
    ASSERT_TRUE(a) << i;
    // Domain 253 is the 254th and takes .0.254; domain 254 skips .0.255 and .1.0 and lands on
    // .1.1.
    if (i == 253) {
      EXPECT_EQ(*a, "198.18.0.254");
    }
    if (i == 254) {
      EXPECT_EQ(*a, "198.18.1.1");
    }
    last = *a;
  }
  EXPECT_EQ(last, "198.18.255.254");

  // The next domain takes over the oldest address; the old domain is forgotten and gets a
  // new address when it asks again.
  EXPECT_EQ(answer_a(fake, "new.test"), "198.18.0.1");
  EXPECT_EQ(fake.query_domain(ip("198.18.0.1")), "new.test");
  EXPECT_FALSE(fake.query_fake_ip("d0.test"));
  EXPECT_EQ(answer_a(fake, "d0.test"), "198.18.0.2");
  EXPECT_FALSE(fake.query_fake_ip("d1.test"));
}

TEST(FakeDns, PoolRangeTest) {
  FakeDns fake(FakeDnsMode::kExclude);
  struct Case {
    const char* ip;
    bool fake;
  } cases[] = {{"198.18.0.0", true},   {"198.18.255.255", true}, {"198.18.0.1", true},
               {"198.17.255.255", false}, {"198.19.0.1", false}, {"::ffff:198.18.0.1", false},
               {"2001:db8::1", false}};
  for (const auto& c : cases) EXPECT_EQ(fake.is_fake_ip(ip(c.ip)), c.fake) << c.ip;
}

TEST(FakeDns, FiltersDecideWhichDomainsAreAnswered) {
  struct Case {
    FakeDnsMode mode;
    std::vector<std::string> filters;
    std::string domain;
    bool answered;
  } cases[] = {
      {FakeDnsMode::kExclude, {}, "any.example", true},
      {FakeDnsMode::kExclude, {"*"}, "any.example", false},
      {FakeDnsMode::kInclude, {"*"}, "any.example", true},
      {FakeDnsMode::kInclude, {}, "any.example", false},
      {FakeDnsMode::kExclude, {"ads"}, "myads.example", false},
      {FakeDnsMode::kExclude, {"ads"}, "ads.example", false},
      {FakeDnsMode::kExclude, {"ads"}, "news.example", true},
      {FakeDnsMode::kInclude, {"google", "video"}, "video.example", true},
      {FakeDnsMode::kInclude, {"google"}, "video.example", false},
  };
  for (const auto& c : cases) {
    FakeDns fake(c.mode);
    for (const auto& f : c.filters) fake.add_filter(f);
    // Both paths must agree: a domain that is not answered is given no address either.
    EXPECT_EQ(answer_a(fake, c.domain).has_value(), c.answered) << c.domain;
    EXPECT_EQ(fake.query_fake_ip(c.domain).has_value(), c.answered) << c.domain;
  }
}

TEST(FakeDns, KeepsLetterCaseAndDropsTheFinalDot) {
  FakeDns fake(FakeDnsMode::kExclude);
  ASSERT_EQ(answer_a(fake, "Example.COM"), "198.18.0.1");
  EXPECT_EQ(fake.query_domain(ip("198.18.0.1")), "Example.COM");
}

TEST(FakeDns, AaaaAndHttpsGetAnEmptyAnswerButAnAddress) {
  FakeDns fake(FakeDnsMode::kExclude);
  // 28 is AAAA and 65 is HTTPS.
  for (std::uint16_t type : {28, 65}) {
    auto reply = fake.generate_fake_response(dns_query("v6.test.", {.type = type}));
    ASSERT_TRUE(reply);
    // Characters 4 to 23 cover the flags and the four counts; an answer count of zero with NOERROR
    // means an empty answer.
    EXPECT_EQ(hex(*reply).substr(4, 20), "81000001000000000000") << type;  // no answer
  }
  EXPECT_EQ(fake.query_fake_ip("v6.test"), ip("198.18.0.1"));
  EXPECT_EQ(answer_a(fake, "v6.test"), "198.18.0.1");
}

TEST(FakeDns, RefusesWhatItCannotAnswer) {
  FakeDns fake(FakeDnsMode::kExclude);
  std::vector<std::vector<std::uint8_t>> refused = {
      dns_query("mail.test.", {.type = 15}),                  // MX
      dns_query("chaos.test.", {.klass = 3}),                 // CH
      dns_query("", {.question = false}),                     // no question
      // 40 bytes of 0x01: a valid wire name whose text ("\001" each) passes 253 bytes.
      [] {
        std::string label;
        for (int i = 0; i < 40; ++i) label += "\\001";
        return dns_query(label + "." + label + ".test.");
      }(),
      {0x12, 0x34, 0x01},                                     // not a DNS message
      {},
  };
  for (const auto& r : refused) EXPECT_FALSE(fake.generate_fake_response(r)) << hex(r);
  // A refused query reserves no address.
  EXPECT_FALSE(fake.query_fake_ip("mail.test"));
  EXPECT_FALSE(fake.query_fake_ip("chaos.test"));

  // The longest name whose text fits a destination is answered.
  const std::string label63(63, 'a');
  // 63+1+63+1+63+1+61 makes exactly 253 characters.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  EXPECT_TRUE(answer_a(fake, name253));
}

}  // namespace
}  // namespace brimlet
