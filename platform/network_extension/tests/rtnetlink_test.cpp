/*
 * Rtnetlink messages are built with Builder in the layout the kernel sends, cut apart with
 * split_messages and read back with the parse functions, and each field is checked. The parsers
 * are also run over every prefix of a byte stream, so that a sanitizer catches any read past the
 * data. The last test opens a real netlink socket, checks that a link dump contains loopback, and
 * checks that a refused request returns the kernel's errno.
 */
#include "vorn/network_extension/rtnetlink.h"

#include <gtest/gtest.h>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

namespace vorn::ne::netlink {
namespace {

// A message as the kernel would send it: the same layout a request has.
std::vector<std::uint8_t> rule_message() {
  // NLM_F_MULTI marks the message as one part of a dump, as the kernel sends it.
  Builder b(RTM_NEWRULE, NLM_F_MULTI);
  fib_rule_hdr h{};
  h.family = AF_INET;
  h.dst_len = 8;
  h.action = FR_ACT_TO_TBL;
  h.flags = FIB_RULE_INVERT;
  b.set_header(h);
  b.put_u32(FRA_PRIORITY, 20001);
  b.put_u32(FRA_TABLE, 30318);
  b.put_u8(FRA_PROTOCOL, 201);
  b.put_u32(FRA_FWMARK, 7);
  b.put_u32(FRA_FWMASK, 0xffffffff);
  b.put_address(FRA_DST, *Address::parse("10.0.0.0"));
  b.put_u32(FRA_SUPPRESS_PREFIXLEN, 0);
  return b.finish(1);
}

std::vector<std::uint8_t> route_message() {
  Builder b(RTM_NEWROUTE, 0);
  rtmsg h{};
  h.rtm_family = AF_INET6;
  h.rtm_table = RT_TABLE_MAIN;
  h.rtm_protocol = RTPROT_RA;
  h.rtm_type = RTN_UNICAST;
  b.set_header(h);
  b.put_address(RTA_GATEWAY, *Address::parse("fe80::1"));
  // Two next hops, over interfaces 3 and 4.
  std::vector<std::uint8_t> hops(2 * sizeof(rtnexthop));
  for (int i = 0; i < 2; ++i) {
    rtnexthop nh{};
    nh.rtnh_len = sizeof(rtnexthop);
    nh.rtnh_ifindex = 3 + i;
    // Copying with memcpy writes the struct into the byte buffer without relying on the buffer's
    // alignment.
    std::memcpy(hops.data() + i * sizeof(rtnexthop), &nh, sizeof nh);
  }
  b.put(RTA_MULTIPATH, hops.data(), hops.size());
  return b.finish(2);
}

std::vector<std::uint8_t> link_and_address() {
  Builder link(RTM_NEWLINK, 0);
  ifinfomsg li{};
  li.ifi_index = 5;
  li.ifi_flags = IFF_UP | IFF_RUNNING;
  link.set_header(li);
  link.put_string(IFLA_IFNAME, "eth0");
  link.put_u32(IFLA_MTU, 1500);
  // RTM_DELADDR is what makes parse_address report the address as deleted.
  Builder addr(RTM_DELADDR, 0);
  ifaddrmsg ai{};
  ai.ifa_family = AF_INET;
  ai.ifa_prefixlen = 24;
  ai.ifa_index = 5;
  addr.set_header(ai);
  // IFA_ADDRESS is given a value different from IFA_LOCAL so the test can tell which of the two
  // the parser takes.
  addr.put_address(IFA_ADDRESS, *Address::parse("10.1.0.255"));
  addr.put_address(IFA_LOCAL, *Address::parse("10.1.0.2"));
  addr.put_u8(IFA_PROTO, 201);
  auto out = link.finish(3);
  auto second = addr.finish(4);
  // Both messages sit in one buffer, as they would in a single read from the socket.
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

TEST(Rtnetlink, ReadsRulesRoutesLinksAndAddresses) {
  auto rule_bytes = rule_message();
  auto rules = split_messages(rule_bytes);
  ASSERT_EQ(rules.size(), 1u);
  auto rule = parse_rule(rules[0]);
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->priority, 20001u);
  EXPECT_EQ(rule->table, 30318u);
  EXPECT_EQ(rule->protocol, 201);
  EXPECT_EQ(rule->fwmark, 7u);
  EXPECT_EQ(rule->flags, static_cast<std::uint32_t>(FIB_RULE_INVERT));
  EXPECT_EQ(rule->destination->to_string(), "10.0.0.0");
  EXPECT_EQ(rule->suppress_prefix_length, 0u);
  EXPECT_FALSE(parse_route(rules[0]));  // each parser takes only its own messages

  auto route_bytes = route_message();
  auto route = parse_route(split_messages(route_bytes).at(0));
  ASSERT_TRUE(route);
  EXPECT_EQ(route->family, AF_INET6);
  EXPECT_EQ(route->table, static_cast<std::uint32_t>(RT_TABLE_MAIN));
  // The message has no destination attribute and its header's destination length is zero, so this
  // is a default route.
  EXPECT_EQ(route->destination_length, 0);
  EXPECT_EQ(route->gateway->to_string(), "fe80::1");
  // The interface indexes come from the multipath hops, in the order the hops were written.
  EXPECT_EQ(route->interfaces, (std::vector<int>{3, 4}));

  auto both = link_and_address();
  auto messages = split_messages(both);
  ASSERT_EQ(messages.size(), 2u);
  auto link = parse_link(messages[0]);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->name, "eth0");
  EXPECT_EQ(link->mtu, 1500u);
  EXPECT_FALSE(link->deleted);
  auto address = parse_address(messages[1]);
  ASSERT_TRUE(address);
  EXPECT_TRUE(address->deleted);
  EXPECT_EQ(address->address.to_string(), "10.1.0.2");  // the local address, not the peer's
  EXPECT_EQ(address->protocol, 201);
}

TEST(Rtnetlink, CutMessagesNeverReadPastTheirEnd) {
  auto bytes = link_and_address();
  auto rule = rule_message();
  bytes.insert(bytes.end(), rule.begin(), rule.end());
  // Every length from empty to whole is tried, so some cuts fall inside a netlink header, inside a
  // family header and inside an attribute.
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    // A heap copy of exactly the cut length, so that ASan sees any read beyond it.
    std::vector<std::uint8_t> part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    part.shrink_to_fit();
    // The results are discarded: the test fails only if a parser reads outside part or crashes.
    for (const auto& m : split_messages(part)) {
      (void)parse_link(m);
      (void)parse_address(m);
      (void)parse_route(m);
      (void)parse_rule(m);
      (void)parse_error(m);
    }
  }
}

TEST(Rtnetlink, TheKernelAnswersRequestsAndDumps) {
  auto nl = Socket::open();
  ASSERT_TRUE(nl) << nl.error().message();
  // With AF_UNSPEC the dump asks for the links of every family.
  auto links = nl->dump(dump_request(RTM_GETLINK, AF_UNSPEC));
  ASSERT_TRUE(links) << links.error().message();
  bool loopback = false;
  for (const auto& m : *links) {
    auto l = parse_link(m.view());
    loopback |= l && l->name == "lo" && (l->flags & IFF_LOOPBACK);
  }
  EXPECT_TRUE(loopback);
  // A request the kernel refuses comes back as its errno: removing a rule that is not there.
  Builder b(RTM_DELRULE, 0);
  fib_rule_hdr h{};
  h.family = AF_INET;
  h.action = FR_ACT_TO_TBL;
  b.set_header(h);
  b.put_u32(FRA_PRIORITY, 31999);
  b.put_u32(FRA_TABLE, 31999);
  auto r = nl->request(b);
  ASSERT_FALSE(r);
  // Run as root, the kernel finds no such rule and returns ENOENT; without the right to change
  // rules, it refuses first with EPERM.
  EXPECT_TRUE(r.error().value() == ENOENT || r.error().value() == EPERM) << r.error().message();
}

}  // namespace
}  // namespace vorn::ne::netlink
