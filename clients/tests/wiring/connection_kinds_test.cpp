// What the platform bridge makes of a path: the kinds of the links that hold an address
// others can reach, the tunnel's own devices left out.
#include "pages/core/adapters/connection_kinds.h"

#include <gtest/gtest.h>

namespace vorn::ui::test {
namespace {

using Kinds = QList<ConnectionKind>;

// Builds a link with only a name and its addresses in CIDR text, the addresses moved in.
nw::PathInterface link(const std::string& name, std::vector<std::string> addresses) {
  nw::PathInterface l;
  l.name = name;
  l.addresses = std::move(addresses);
  return l;
}

// The classifier handed to `connectionKinds`: `rfind(p, 0) == 0` tests for a prefix, so "wlp2"
// gives wifi, "enp1" ethernet and "ppp0" other.
ConnectionKind byName(const std::string& name) {
  if (name.rfind("wl", 0) == 0) return ConnectionKind::wifi;
  if (name.rfind("en", 0) == 0) return ConnectionKind::ethernet;
  return ConnectionKind::other;
}

// The cases show that no link, or only link-local addresses, give a list holding `none` rather
// than an empty list, and that a kind met twice is listed once, at its first link.
TEST(ConnectionKinds, LinksWithAReachableAddressCountOnceEach) {
  struct Case {
    const char* name;
    std::vector<nw::PathInterface> links;
    Kinds kinds;
  };
  const Case cases[] = {
      {"no links", {}, {ConnectionKind::none}},
      {"link without address", {link("enp1", {})}, {ConnectionKind::none}},
      {"link-local only", {link("enp1", {"169.254.3.4/16", "fe80::1/64"})}, {ConnectionKind::none}},
      {"private address", {link("enp1", {"192.168.1.5/24"})}, {ConnectionKind::ethernet}},
      {"global IPv6 beside link-local", {link("wlp2", {"2001:db8::5/64", "fe80::1/64"})}, {ConnectionKind::wifi}},
      {"two kinds in link order", {link("wlp2", {"10.0.0.2/8"}), link("enp1", {"10.1.0.2/8"})},
       {ConnectionKind::wifi, ConnectionKind::ethernet}},
      {"same kind twice", {link("enp1", {"10.0.0.2/8"}), link("enp2", {"10.1.0.2/8"})}, {ConnectionKind::ethernet}},
      {"other", {link("ppp0", {"100.64.0.2/32"})}, {ConnectionKind::other}},
  };
  for (const auto& c : cases) {
    nw::Path path;
    path.interfaces = c.links;
    // The case's name is streamed so a failure says which case broke.
    EXPECT_EQ(connectionKinds(path, byName), c.kinds) << c.name;
  }
}

TEST(ConnectionKinds, TheTunnelsDevicesAreLeftOut) {
  struct Case {
    const char* name;
    bool tunnel;
  };
  // Under "vorn%d" only the prefix followed by digits and nothing else matches: no digits, a
  // trailing letter or a leading character all fail.
  const Case cases[] = {{"vorn0", true},  {"vorn12", true}, {"vorn", false}, {"vornx", false},
                        {"vorn1a", false}, {"xvorn1", false}, {"enp1", false}};
  nw::Path path;
  for (const auto& c : cases) {
    EXPECT_EQ(matchesInterfacePattern(c.name, "vorn%d"), c.tunnel) << c.name;
    path.interfaces.push_back(link(c.name, {"10.0.0.2/8"}));
  }
  // A pattern with no `%d` matches only its own literal text.
  EXPECT_TRUE(matchesInterfacePattern("tun-a", "tun-a"));
  // Every case's link holds a private address, so only the pattern decides which are dropped; the
  // rest keep their order.
  const nw::Path kept = withoutTunnel(path, "vorn%d");
  std::vector<std::string> names;
  for (const auto& l : kept.interfaces) names.push_back(l.name);
  EXPECT_EQ(names, (std::vector<std::string>{"vorn", "vornx", "vorn1a", "xvorn1", "enp1"}));
}

}  // namespace
}  // namespace vorn::ui::test
