/*
 * Tests PathSnapshot, evaluate_path and affects_path on raw rtnetlink messages. The helpers link,
 * address and route build the messages with Builder. path_of splits the messages, folds them into
 * a snapshot in order, and evaluates it. Cases control flags, tables, prefix lengths, out
 * interfaces and deletions, so each check below depends on one rule of path.cpp.
 */
#include "vorn/path_monitor/path.h"

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

namespace vorn::nw {
namespace {

namespace netlink = ne::netlink;

// With deleted set, this builds RTM_DELLINK instead of RTM_NEWLINK. It carries the interface
// index, flags and name.
std::vector<std::uint8_t> link(int index, const std::string& name, unsigned flags, bool deleted = false) {
  netlink::Builder b(deleted ? RTM_DELLINK : RTM_NEWLINK, 0);
  ifinfomsg h{};
  h.ifi_index = index;
  h.ifi_flags = flags;
  b.set_header(h);
  b.put_string(IFLA_IFNAME, name);
  return b.finish(0);
}

std::vector<std::uint8_t> address(int index, const std::string& text, int prefix, bool deleted = false) {
  // The result is dereferenced without a check, so every text passed here must parse as an
  // address.
  auto a = *netlink::Address::parse(text);
  netlink::Builder b(deleted ? RTM_DELADDR : RTM_NEWADDR, 0);
  ifaddrmsg h{};
  h.ifa_family = static_cast<std::uint8_t>(a.family);
  h.ifa_prefixlen = static_cast<std::uint8_t>(prefix);
  h.ifa_index = static_cast<std::uint32_t>(index);
  b.set_header(h);
  b.put_address(IFA_LOCAL, a);
  return b.finish(0);
}

std::vector<std::uint8_t> route(int family, std::uint32_t table, int dst_len, int oif, unsigned char type = RTN_UNICAST,
                                bool deleted = false) {
  netlink::Builder b(deleted ? RTM_DELROUTE : RTM_NEWROUTE, 0);
  rtmsg h{};
  h.rtm_family = static_cast<unsigned char>(family);
  h.rtm_dst_len = static_cast<unsigned char>(dst_len);
  // rtm_table has only 8 bits. Tables of 256 and up go in the header as RT_TABLE_UNSPEC, and the
  // real number goes in RTA_TABLE. For example, 30318 gives UNSPEC in the header and 30318 in the
  // attribute.
  h.rtm_table = static_cast<unsigned char>(table < 256 ? table : RT_TABLE_UNSPEC);
  h.rtm_type = type;
  b.set_header(h);
  b.put_u32(RTA_TABLE, table);
  // oif 0 adds no RTA_OIF, so the route has no out interface. The unreachable case relies on this.
  if (oif > 0) b.put_u32(RTA_OIF, static_cast<std::uint32_t>(oif));
  return b.finish(0);
}

// Usable interfaces need both flags. IFF_UP alone, as in the case without carrier, is not enough.
constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

// Unless a test says otherwise, vorn0 is ignored as the tunnel's own interface.
Path path_of(const std::vector<std::vector<std::uint8_t>>& messages, std::vector<std::string> ignored = {"vorn0"}) {
  PathSnapshot s;
  for (const auto& bytes : messages) {
    for (const auto& m : netlink::split_messages(bytes)) s.add(m);
  }
  return evaluate_path(s, ignored);
}

TEST(Path, SatisfiedOnlyByAMainDefaultRouteOverAUsableInterface) {
  const auto lo = link(1, "lo", kUp | IFF_LOOPBACK);
  const auto eth = link(2, "eth0", kUp);
  const auto tun = link(3, "vorn0", kUp);
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> messages;
    PathStatus status;
  } cases[] = {
      {"IPv4 default over eth0", {lo, eth, tun, route(AF_INET, RT_TABLE_MAIN, 0, 2)}, PathStatus::kSatisfied},
      {"IPv6 default over eth0", {lo, eth, route(AF_INET6, RT_TABLE_MAIN, 0, 2)}, PathStatus::kSatisfied},
      {"only a subnet route", {lo, eth, route(AF_INET, RT_TABLE_MAIN, 24, 2)}, PathStatus::kUnsatisfied},
      {"default in our own table", {lo, eth, tun, route(AF_INET, 30318, 0, 3)}, PathStatus::kUnsatisfied},
      {"default in main over the tunnel", {lo, eth, tun, route(AF_INET, RT_TABLE_MAIN, 0, 3)}, PathStatus::kUnsatisfied},
      {"unreachable default", {lo, eth, route(AF_INET6, RT_TABLE_MAIN, 0, 0, RTN_UNREACHABLE)}, PathStatus::kUnsatisfied},
      {"interface without carrier", {lo, link(2, "eth0", IFF_UP), route(AF_INET, RT_TABLE_MAIN, 0, 2)},
       PathStatus::kUnsatisfied},
      {"interface removed", {lo, eth, route(AF_INET, RT_TABLE_MAIN, 0, 2), link(2, "eth0", kUp, true)},
       PathStatus::kUnsatisfied},
      {"default removed", {lo, eth, route(AF_INET, RT_TABLE_MAIN, 0, 2), route(AF_INET, RT_TABLE_MAIN, 0, 2, RTN_UNICAST, true)},
       PathStatus::kUnsatisfied},
  };
  // In the case where the interface is removed, the route stays in the snapshot but its out
  // interface 2 is no longer usable.
  for (const auto& c : cases) EXPECT_EQ(path_of(c.messages).status, c.status) << c.name;
}

TEST(Path, ListsUsableInterfacesWithTheirAddresses) {
  Path p = path_of({link(1, "lo", kUp | IFF_LOOPBACK), link(2, "eth0", kUp), link(3, "vorn0", kUp),
                    link(4, "wlan0", IFF_UP), address(2, "10.1.0.3", 24), address(2, "10.1.0.2", 24),
                    address(2, "fd00::2", 64), address(2, "10.1.0.3", 24, true), address(3, "100.64.0.2", 24),
                    route(AF_INET, RT_TABLE_MAIN, 0, 2)});
  EXPECT_EQ(p.to_string(), "satisfied [eth0 10.1.0.2/24 fd00::2/64]");
}

TEST(Path, OnlyMainTableRoutesCountAsEvents) {
  auto ours = route(AF_INET, 30318, 0, 3);
  // A deleted main-table route is still an event, since losing it can change the path.
  auto main = route(AF_INET6, RT_TABLE_MAIN, 0, 2, RTN_UNICAST, true);
  // A host route in the local table is not an event, because only main counts.
  auto local = route(AF_INET, RT_TABLE_LOCAL, 32, 1);
  auto addr = address(2, "10.1.0.2", 24);
  EXPECT_FALSE(affects_path(netlink::split_messages(ours).at(0)));
  EXPECT_FALSE(affects_path(netlink::split_messages(local).at(0)));
  EXPECT_TRUE(affects_path(netlink::split_messages(main).at(0)));
  EXPECT_TRUE(affects_path(netlink::split_messages(addr).at(0)));
}

}  // namespace
}  // namespace vorn::nw
