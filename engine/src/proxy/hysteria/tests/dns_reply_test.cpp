// The API link's reading of DNS replies, on hand-made replies.
#include <gtest/gtest.h>

#include "dns_query.h"

namespace brimlet::hysteria {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes header(std::uint16_t answers) {
  return {0x00, 0x07, 0x81, 0x80, 0x00, 0x01, static_cast<std::uint8_t>(answers >> 8),
          static_cast<std::uint8_t>(answers), 0x00, 0x00, 0x00, 0x00};
}
// The question for "a.test" A IN.
Bytes question() { return {1, 'a', 4, 't', 'e', 's', 't', 0, 0x00, 0x01, 0x00, 0x01}; }
// An answer record for the question's name.
Bytes record(std::uint16_t type, Bytes data) {
  Bytes r = {0xc0, 0x0c, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0x00, 0x01,
             0x00, 0x00, 0x00, 0x3c, static_cast<std::uint8_t>(data.size() >> 8),
             static_cast<std::uint8_t>(data.size())};
  r.insert(r.end(), data.begin(), data.end());
  return r;
}
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(DnsReply, Readings) {
  const Bytes cname = {1, 'b', 4, 't', 'e', 's', 't', 0};
  struct Case {
    const char* name;
    Bytes reply;
    std::string want;  // the address, or the error
  };
  const Case cases[] = {
      {"one A record", join({header(1), question(), record(1, {10, 0, 0, 7})}), "10.0.0.7"},
      {"a CNAME, then the A record", join({header(2), question(), record(5, cname), record(1, {10, 0, 0, 8})}),
       "10.0.0.8"},
      {"eleven bytes", Bytes(11, 0), "DNS 响应过短 (11B)"},
      {"no answer records", join({header(0), question()}), "DNS 响应无应答记录"},
      {"only a CNAME", join({header(1), question(), record(5, cname)}), "DNS 响应中无 A 记录"},
      {"answers announced but cut off", join({header(2), question(), record(1, {10, 0, 0, 9})}),
       "DNS 响应中无 A 记录"},
      {"an A record of six bytes", join({header(1), question(), record(1, {1, 2, 3, 4, 5, 6})}),
       "DNS 响应中无 A 记录"},
      // ldns reads four bytes of such a record and the next one from the wrong place, so the
      // reply as a whole is unreadable.
      {"an A record of six bytes, then a good one",
       join({header(2), question(), record(1, {1, 2, 3, 4, 5, 6}), record(1, {10, 0, 0, 6})}),
       "DNS 响应中无 A 记录"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = simple_vorn_quic_client::parse_a_reply(c.reply);
    EXPECT_EQ(r ? r->to_string() : r.error(), c.want);
  }
}

}  // namespace
}  // namespace brimlet::hysteria
