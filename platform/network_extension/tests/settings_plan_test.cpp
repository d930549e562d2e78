/*
 * These tests check plan_changes, which turns a provider's tunnel settings, the tunnel interface,
 * ApplierSettings, a choice between resolv.conf and systemd-resolved, and the local networks into
 * an ordered list of JSON change records. A helper prints each record as one short line, so that
 * the whole plan can be compared as a list of strings. Other tests check that local_networks_of
 * sorts interface addresses into kept and refused prefixes, that invalid settings yield only a
 * kNetworkSettingsInvalid error, and that prefix_from_mask accepts only contiguous dotted masks.
 */
#include "settings_plan.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include "vorn/base64.h"
#include "vorn/network_extension/testing/sample_settings.h"
#include "vorn/oslog/oslog.h"

namespace vorn::ne {
namespace {

using nlohmann::json;

TunnelNetworkSettings provider_settings() {
  return testing::sample_tunnel_settings(
      {{"10.1.2.3", "255.0.0.0"}, {"192.168.0.0", "255.255.0.0"}, {"10.0.0.0", "255.0.0.0"}});
}

ApplierSettings applier() {
  ApplierSettings a;
  a.state_directory = "/run/vorn-test";
  a.resolv_conf = "/tmp/resolv.conf";
  return a;
}

// Compact lines for the records, so the expected plan reads as a list.
std::string line(const json& r) {
  const std::string op = r["op"];
  if (op == "rule") {
    // Records hold the family as 4 or 6, not as an AF_ constant, so a rule prints, for example, as
    // "rule v4 pref 20000 fwmark 30318 table 254 proto 201".
    std::string s = "rule v" + std::to_string(r["family"].get<int>()) + " pref " + std::to_string(r["priority"].get<int>());
    // The word "not" appears only when the record sets invert to true; a record without a fwmark
    // prints no mark at all.
    if (r.contains("fwmark")) s += std::string(r.value("invert", false) ? " not" : "") + " fwmark " + std::to_string(r["fwmark"].get<int>());
    if (r.contains("destination")) s += " to " + r["destination"].get<std::string>() + "/" + std::to_string(r["prefix"].get<int>());
    s += " table " + std::to_string(r["table"].get<int>()) + " proto " + std::to_string(r["protocol"].get<int>());
    return s;
  }
  if (op == "route") {
    // Only the presence of an interface index is printed, as " dev", so the expected lines do not
    // depend on its value.
    return "route v" + std::to_string(r["family"].get<int>()) + " " + r["type"].get<std::string>() + " " +
           r["destination"].get<std::string>() + "/" + std::to_string(r["prefix"].get<int>()) + " table " +
           std::to_string(r["table"].get<int>()) + (r.contains("ifindex") ? " dev" : "") +
           (r.contains("metric") ? " metric " + std::to_string(r["metric"].get<std::uint32_t>()) : "") + " proto " +
           std::to_string(r["protocol"].get<int>());
  }
  if (op == "address") return "address " + r["address"].get<std::string>() + "/" + std::to_string(r["prefix"].get<int>());
  if (op == "mtu") return "mtu " + std::to_string(r["mtu"].get<int>());
  if (op == "resolv_conf") return "resolv_conf " + r["servers"].dump();
  if (op == "resolved") return "resolved " + r["servers"].dump() + " " + r["domains"].dump();
  if (op == "file") return "file " + r["path"].get<std::string>();
  // Records with no fields worth printing, such as link_up, appear as their op alone.
  return op;
}

std::vector<std::string> lines(const std::vector<json>& plan) {
  std::vector<std::string> out;
  for (const auto& r : plan) out.push_back(line(r));
  return out;
}

TEST(SettingsPlan, LaysOutTheChangesInTheirOrder) {
  const std::vector<LocalNetwork> local = {{AF_INET, "192.168.1.0", 24}, {AF_INET6, "fd00::", 64}};
  // Interface index 9 and false select resolv.conf rather than systemd-resolved, so the plan ends
  // with a resolv_conf record and then the two proxy files.
  auto plan = plan_changes(provider_settings(), TunnelInterface{"vorn0", 9}, applier(), false, local);
  ASSERT_TRUE(plan) << plan.error().to_string();
  // 0x766e = 30318: the default mark and table.
  EXPECT_EQ(lines(*plan), (std::vector<std::string>{
                              "address 100.64.0.2/24",
                              "mtu 1400",
                              "link_up",
                              "route v4 unicast 0.0.0.0/0 table 30318 dev proto 201",
                              // What the route over the interface carries fails once it is gone.
                              "route v4 unreachable 0.0.0.0/0 table 30318 metric 4294967295 proto 201",
                              "route v6 unreachable ::/0 table 30318 proto 201",
                              "rule v4 pref 20000 fwmark 30318 table 254 proto 201",
                              "rule v6 pref 20000 fwmark 30318 table 254 proto 201",
                              "rule v4 pref 20001 to 10.0.0.0/8 table 254 proto 201",
                              "rule v4 pref 20001 to 192.168.0.0/16 table 254 proto 201",
                              // The local networks alone go to main, never whatever else it holds.
                              "rule v4 pref 20002 to 192.168.1.0/24 table 254 proto 201",
                              "rule v6 pref 20002 to fd00::/64 table 254 proto 201",
                              "rule v4 pref 20003 not fwmark 30318 table 30318 proto 201",
                              "rule v6 pref 20003 not fwmark 30318 table 30318 proto 201",
                              R"(resolv_conf ["8.8.8.8","1.1.1.1"])",
                              "file /run/vorn-test/proxy.env",
                              "file /run/vorn-test/proxy.pac",
                          }));
  // Index 15 is the proxy.env record: counting from address at 0, resolv_conf is 14.
  const auto& env = (*plan)[15];
  // The file contents are carried base64-encoded, and the environment file sets the lower- and
  // upper-case names for both http and https.
  EXPECT_EQ(base64_decode(env["data"].get<std::string>()),
            "http_proxy=http://127.0.0.1:1087\nHTTP_PROXY=http://127.0.0.1:1087\n"
            "https_proxy=http://127.0.0.1:1087\nHTTPS_PROXY=http://127.0.0.1:1087\n");
  const auto& pac = (*plan)[16];
  // The PAC file is the provider's script, unchanged.
  EXPECT_EQ(base64_decode(pac["data"].get<std::string>()), provider_settings().proxy_settings->proxy_auto_configuration_javascript);
}

TEST(SettingsPlan, SettingsAndDomainsChooseTheRest) {
  // Each priority appears in the plan in its own role: marked 100, excluded 101, local networks
  // 102 and tunnel 103, so a mix-up between them shows.
  ApplierSettings a = applier();
  a.fwmark = 7;
  a.table = 300;
  a.marked_priority = 100;
  a.excluded_priority = 101;
  a.local_networks_priority = 102;
  a.tunnel_priority = 103;
  a.route_protocol = 99;
  // Only a remote address is given, with no IPv4 settings and no MTU, so the plan has no address,
  // mtu or IPv4 records at all, and excluded priority 101 never appears.
  TunnelNetworkSettings s("100.64.0.1");
  s.dns_settings = DNSSettings{{"9.9.9.9"}, std::vector<std::string>{"corp.example"}};
  const std::vector<LocalNetwork> local = {{AF_INET, "192.168.1.0", 24}, {AF_INET6, "fd00::", 64}};
  // With true, DNS goes to systemd-resolved, and each match domain becomes a routing-only domain.
  auto plan = plan_changes(s, TunnelInterface{"vorn0", 9}, a, true, local);
  ASSERT_TRUE(plan);
  // Without IPv4 settings only IPv6 is taken into the table (where it is refused).
  EXPECT_EQ(lines(*plan), (std::vector<std::string>{
                              "link_up",
                              "route v6 unreachable ::/0 table 300 proto 99",
                              "rule v6 pref 100 fwmark 7 table 254 proto 99",
                              "rule v6 pref 102 to fd00::/64 table 254 proto 99",
                              "rule v6 pref 103 not fwmark 7 table 300 proto 99",
                              R"(resolved ["9.9.9.9"] [{"name":"corp.example","routing_only":true}])",
                          }));
  // An empty match domain becomes ".", the root domain, so every name is routed to these servers.
  s.dns_settings->match_domains = std::vector<std::string>{""};
  plan = plan_changes(s, TunnelInterface{"vorn0", 9}, a, true);
  ASSERT_TRUE(plan);
  EXPECT_EQ(line(plan->back()), R"(resolved ["9.9.9.9"] [{"name":".","routing_only":true}])");
}

// resolv.conf names as many servers as the system's resolver uses, and the change says so
// (once: a preparation's plan of the same settings is quiet); systemd-resolved takes the list
// as it is. Each server is recorded as its address prints, whatever text it came as.
TEST(SettingsPlan, ResolvConfNamesTheFirstThreeServers) {
  TunnelNetworkSettings s("100.64.0.1");
  s.dns_settings = DNSSettings{{"10.0.0.1", "2001:DB8:0::1", "10.0.0.3", "10.0.0.4", "10.0.0.5"}, std::nullopt};
  oslog::CaptureSink capture;
  // kQuiet keeps plan_changes from logging its notes; the capture sink would hold any line logged.
  auto quiet = plan_changes(s, TunnelInterface{"vorn0", 9}, applier(), false, {}, PlanNotes::kQuiet);
  ASSERT_TRUE(quiet) << quiet.error().to_string();
  EXPECT_TRUE(capture.texts().empty()) << ::testing::PrintToString(capture.texts());
  auto plan = plan_changes(s, TunnelInterface{"vorn0", 9}, applier(), false);
  ASSERT_TRUE(plan) << plan.error().to_string();
  // The notes do not change the records: the quiet plan and the logged plan are equal.
  EXPECT_EQ(*plan, *quiet);
  // Only three servers are kept, and the upper-case address with ":0:" prints in its canonical
  // form, 2001:db8::1.
  EXPECT_EQ(line(plan->back()), R"(resolv_conf ["10.0.0.1","2001:db8::1","10.0.0.3"])");
  EXPECT_TRUE(capture.contains("resolv.conf names the first 3 of the 5 DNS servers: the system's resolver uses no more"));
  // systemd-resolved takes all five servers, and with no match domains it routes ".".
  plan = plan_changes(s, TunnelInterface{"vorn0", 9}, applier(), true);
  ASSERT_TRUE(plan) << plan.error().to_string();
  EXPECT_EQ(line(plan->back()), R"(resolved ["10.0.0.1","2001:db8::1","10.0.0.3","10.0.0.4","10.0.0.5"] [{"name":".","routing_only":true}])");
  // With exactly three servers nothing is cut off, so no note is logged.
  s.dns_settings->servers.resize(3);
  capture.clear();
  plan = plan_changes(s, TunnelInterface{"vorn0", 9}, applier(), false);
  ASSERT_TRUE(plan) << plan.error().to_string();
  EXPECT_EQ(line(plan->back()), R"(resolv_conf ["10.0.0.1","2001:db8::1","10.0.0.3"])");
  EXPECT_FALSE(capture.contains("resolv.conf names the first"));
}

TEST(SettingsPlan, LocalNetworksAreThePrefixesOfAddressesOnLinksThatAreUp) {
  using netlink::AddressInfo;
  using netlink::LinkInfo;
  auto address = [](int index, const char* text, int prefix) {
    AddressInfo a;
    a.index = index;
    a.address = *netlink::Address::parse(text);
    a.prefix_length = static_cast<std::uint8_t>(prefix);
    return a;
  };
  const std::vector<LinkInfo> links = {
      {false, 1, IFF_UP | IFF_LOOPBACK, "lo", {}},
      {false, 2, IFF_UP, "eth0", {}},
      {false, 3, 0, "eth1", {}},  // down
      {false, 9, IFF_UP, "vorn0", {}},  // the tunnel's own
  };
  const std::vector<AddressInfo> addresses = {
      address(1, "127.0.0.1", 8),
      address(2, "192.168.1.23", 24),   // host bits cleared
      address(2, "10.9.8.7", 32),       // a host address is no network
      address(2, "172.16.0.1", 0),      // nor is every destination
      address(2, "fd00::23", 64),
      address(2, "fe80::1", 64),
      address(2, "192.168.1.99", 24),   // the same network once
      address(3, "10.3.0.2", 16),
      address(9, "100.64.0.2", 24),
  };
  const LocalNetworks local = local_networks_of(links, addresses, 9);
  EXPECT_EQ(local.kept,
            (std::vector<LocalNetwork>{{AF_INET, "192.168.1.0", 24}, {AF_INET6, "fd00::", 64}, {AF_INET6, "fe80::", 64}}));
  // The loopback address, the /32 host address and the /0 prefix are all dropped without being
  // counted as refused.
  EXPECT_EQ(local.refused, std::vector<LocalNetwork>{});
}

// What a network hands out decides nothing outside the ranges a local network may use.
TEST(SettingsPlan, OnlyPrivateAndLinkLocalPrefixesNoWiderThanTheirRangeAreKept) {
  struct Case {
    const char* address;
    int prefix;
    const char* network;  // the prefix as kept or refused
    bool kept;
  } cases[] = {
      {"192.168.1.23", 24, "192.168.1.0", true},   // the home LAN, as ever
      {"10.0.0.1", 8, "10.0.0.0", true},           // a whole range is no wider than it
      {"172.31.255.1", 12, "172.16.0.0", true},
      {"172.20.0.4", 16, "172.20.0.0", true},
      {"169.254.7.9", 16, "169.254.0.0", true},
      {"10.81.0.4", 1, "0.0.0.0", false},          // half of IPv4 from a private address
      {"10.81.0.4", 7, "10.0.0.0", false},         // wider than 10/8
      {"172.20.0.4", 11, "172.0.0.0", false},      // wider than 172.16/12
      {"192.168.1.4", 15, "192.168.0.0", false},   // wider than 192.168/16
      {"172.32.0.4", 16, "172.32.0.0", false},     // just past 172.16/12
      {"100.64.3.4", 10, "100.64.0.0", false},     // shared address space is not private
      {"44.1.2.3", 8, "44.0.0.0", false},          // public
      {"203.0.113.9", 24, "203.0.113.0", false},
      {"fd12::5", 64, "fd12::", true},
      {"fc00::5", 7, "fc00::", true},
      {"fe80::1", 10, "fe80::", true},
      {"fd12::5", 6, "fc00::", false},
      {"fe80::1", 9, "fe80::", false},
      {"2001:db8::5", 64, "2001:db8::", false},
      {"2001:db8::5", 1, "::", false},
  };
  using netlink::AddressInfo;
  const std::vector<netlink::LinkInfo> links = {{false, 2, IFF_UP, "eth0", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + "/" + std::to_string(c.prefix));
    AddressInfo a;
    a.index = 2;
    a.address = *netlink::Address::parse(c.address);
    a.prefix_length = static_cast<std::uint8_t>(c.prefix);
    // Each case runs with a single address on one link that is up, so that address alone decides
    // the result.
    const LocalNetworks local = local_networks_of(links, {a}, 9);
    // The family comes from the parsed address, and the expected network is the address with its
    // host bits cleared, at the same prefix length.
    const std::vector<LocalNetwork> expected = {{a.address.family, c.network, c.prefix}};
    // A prefix ends up in exactly one of the two lists.
    EXPECT_EQ(local.kept, c.kept ? expected : std::vector<LocalNetwork>{});
    EXPECT_EQ(local.refused, c.kept ? std::vector<LocalNetwork>{} : expected);
  }
}

TEST(SettingsPlan, InvalidSettingsAreRefusedBeforeAnyChange) {
  struct Case {
    const char* name;
    std::function<void(TunnelNetworkSettings&)> spoil;
  } cases[] = {
      {"address", [](auto& s) { s.ipv4_settings->addresses = {"100.64.0.256"}; }},
      {"mask with a hole", [](auto& s) { s.ipv4_settings->subnet_masks = {"255.0.255.0"}; }},
      {"masks missing", [](auto& s) { s.ipv4_settings->subnet_masks.clear(); }},
      {"excluded address", [](auto& s) { s.ipv4_settings->excluded_routes.push_back({"10.0.0.x", "255.0.0.0"}); }},
      {"excluded mask", [](auto& s) { s.ipv4_settings->excluded_routes.push_back({"10.0.0.0", "255.0.0.1"}); }},
      {"included IPv6", [](auto& s) { s.ipv4_settings->included_routes.push_back({"::", "0.0.0.0"}); }},
      {"MTU", [](auto& s) { s.mtu = 100; }},
      {"DNS server", [](auto& s) { s.dns_settings->servers.push_back("dns.example"); }},
      {"DNS server with a NUL", [](auto& s) { s.dns_settings->servers.push_back(std::string("10.0.0.1\0x", 10)); }},
      {"address with a NUL", [](auto& s) { s.ipv4_settings->addresses = {std::string("100.64.0.2\0", 11)}; }},
      {"proxy without server", [](auto& s) { s.proxy_settings->http_server.reset(); }},
      {"proxy port 0", [](auto& s) { s.proxy_settings->https_server->port = 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from fresh, valid settings, so only its own change can be the cause of the
    // refusal.
    auto s = provider_settings();
    c.spoil(s);
    // A refused plan holds only the error and no records, so nothing can be applied from it.
    auto plan = plan_changes(s, TunnelInterface{"vorn0", 9}, applier(), false);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().domain, kTunnelProviderErrorDomain);
    EXPECT_EQ(plan.error().code, kNetworkSettingsInvalid);
  }
}

TEST(SettingsPlan, MasksMustBeContiguous) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view mask;
    std::optional<int> prefix;
  } cases[] = {{"0.0.0.0", 0},         {"128.0.0.0", 1},      {"255.255.240.0", 20}, {"255.255.255.255", 32},
               {"255.0.255.0", std::nullopt}, {"0.255.255.255", std::nullopt}, {"255.255.255", std::nullopt},
               {"", std::nullopt}, {"255.0.0.0\0"sv, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(prefix_from_mask(c.mask), c.prefix) << c.mask;
}

}  // namespace
}  // namespace vorn::ne
