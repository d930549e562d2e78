/*
 * Checks the CIDR parser and the builder of the tunnel's network settings: exact parsing of route
 * text, the fixed address, MTU and DNS defaults, how the direct list becomes excluded routes,
 * which DNS servers are kept, and which proxy form each pair of ports gives. Each test captures
 * log output in an oslog::CaptureSink, so the notes the builder writes are checked along with the
 * settings it returns.
 */
#include "vorn/tunnel_provider/tunnel_settings.h"

#include <gtest/gtest.h>

#include "vorn/oslog/oslog.h"

namespace vorn::tunnel_provider {
namespace {

using ne::IPv4Route;

// Only a dotted IPv4 address, one slash and a decimal prefix from 0 to 32 are accepted; signs,
// spaces, empty parts, extra slashes and trailing bytes all give no route.
TEST(RouteFromCidr, Table) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view text;
    std::optional<IPv4Route> route;
  };
  const Case cases[] = {
      {"10.0.0.0/8", IPv4Route{"10.0.0.0", "255.0.0.0"}},
      {"1.2.3.4/0", IPv4Route{"0.0.0.0", "0.0.0.0"}},
      {"1.2.3.4/32", IPv4Route{"1.2.3.4", "255.255.255.255"}},
      {"1.2.3.4/20", IPv4Route{"1.2.0.0", "255.255.240.0"}},  // host bits cleared
      {"192.168.7.9/16", IPv4Route{"192.168.0.0", "255.255.0.0"}},
      {"1.2.3.4/08", IPv4Route{"1.0.0.0", "255.0.0.0"}},
      {"1.2.3.4", std::nullopt},
      {"1.2.3.4/33", std::nullopt},
      {"1.2.3.4/x", std::nullopt},
      {"1.2.3.4/8/1", std::nullopt},
      {"/8", std::nullopt},
      {"1.2.3.4/", std::nullopt},
      {"1.2.3.4//8", std::nullopt},
      {"1.2.3.4/+8", std::nullopt},
      {"1.2.3.4/-0", std::nullopt},
      {"1.2.3.4/ 8", std::nullopt},
      {"1.2.3.4/100", std::nullopt},
      {"example.com/8", std::nullopt},  // the address is examined, not passed on as it stands
      {"1.2.3/8", std::nullopt},
      {"2001:db8::/32", std::nullopt},
      {"256.1.1.1/8", std::nullopt},
      {"10.0.0.0\0/8"sv, std::nullopt},  // the whole text counts, a NUL in it too
      {"10.0.0.0/8\0"sv, std::nullopt},
      {"10.0.0.0/8\n", std::nullopt},
  };
  for (const Case& c : cases) {
    // Streaming the text makes a failing case name itself in the output.
    EXPECT_EQ(route_from_cidr(c.text), c.route) << c.text;
  }
}

TEST(TunnelSettings, TheFixedPartsAndTheDefaults) {
  oslog::CaptureSink log;
  const ne::TunnelNetworkSettings s = create_tunnel_settings(std::nullopt, std::nullopt, 0, 0);
  EXPECT_EQ(s.tunnel_remote_address, "100.64.0.1");
  ASSERT_TRUE(s.ipv4_settings);
  EXPECT_EQ(s.ipv4_settings->addresses, ne::Strings{"100.64.0.2"});
  EXPECT_EQ(s.ipv4_settings->subnet_masks, ne::Strings{"255.255.255.0"});
  EXPECT_EQ(s.ipv4_settings->included_routes, std::vector<IPv4Route>{IPv4Route::default_route()});
  EXPECT_TRUE(s.ipv4_settings->excluded_routes.empty());
  EXPECT_EQ(s.mtu, 1400);
  ASSERT_TRUE(s.dns_settings);
  EXPECT_EQ(s.dns_settings->servers, (ne::Strings{"8.8.8.8", "1.1.1.1"}));
  // The match domains are expected to hold exactly one empty string, not to be absent.
  EXPECT_EQ(s.dns_settings->match_domains, std::optional<ne::Strings>(ne::Strings{""}));
  EXPECT_FALSE(s.proxy_settings);  // both ports 0: no proxy settings at all
  // The count line is logged even when nothing is excluded, and no invalid-entry note appears when
  // nothing was given.
  EXPECT_TRUE(log.contains("TUN excludedRoutes count: 0"));
  EXPECT_FALSE(log.contains("ignoring invalid"));
}

TEST(TunnelSettings, BuiltQuietlyTheyAreTheSameAndNothingIsLogged) {
  oslog::CaptureSink log;
  const std::optional<ne::Strings> dns = ne::Strings{"9.9.9.9", "not an address"};
  const std::optional<std::string> direct = std::string("10.0.0.0/8, bad");
  // The same inputs are built twice, once with SettingsNotes::kQuiet: the quiet build must log
  // nothing, yet its routes, servers and PAC script must equal those of the normal build, so the
  // notes only report and never change the result.
  const auto quiet = create_tunnel_settings(dns, direct, 1087, 1086, SettingsNotes::kQuiet);
  EXPECT_TRUE(log.texts().empty()) << ::testing::PrintToString(log.texts());
  const auto logged = create_tunnel_settings(dns, direct, 1087, 1086);
  EXPECT_FALSE(log.texts().empty());
  ASSERT_TRUE(quiet.ipv4_settings && logged.ipv4_settings && quiet.dns_settings && quiet.proxy_settings);
  EXPECT_EQ(quiet.ipv4_settings->excluded_routes, logged.ipv4_settings->excluded_routes);
  EXPECT_EQ(quiet.dns_settings->servers, logged.dns_settings->servers);
  EXPECT_EQ(quiet.proxy_settings->proxy_auto_configuration_javascript,
            logged.proxy_settings->proxy_auto_configuration_javascript);
}

TEST(TunnelSettings, DirectEntriesAreTrimmedDeduplicatedAndTheInvalidOnesNamed) {
  oslog::CaptureSink log;
  const auto s = create_tunnel_settings(
      std::nullopt, std::string("10.0.0.0/8, 192.168.0.0/16,10.0.0.0/8,, \n10.1.2.3/8\t,bad, 1.2.3.4/33,"), 0, 0);
  ASSERT_TRUE(s.ipv4_settings);
  EXPECT_EQ(s.ipv4_settings->excluded_routes,
            (std::vector<IPv4Route>{{"10.0.0.0", "255.0.0.0"}, {"192.168.0.0", "255.255.0.0"}}));
  EXPECT_TRUE(log.contains("TUN excludedRoutes count: 2"));
  // Invalid entries are named quoted, in their given order, in one log line.
  EXPECT_TRUE(log.contains("ignoring invalid direct_ip_cidrs: [\"bad\", \"1.2.3.4/33\"]"))
      << ::testing::PrintToString(log.texts());
  for (const auto& e : log.entries()) {
    EXPECT_EQ(e.subsystem, "com.dorvex.vpn1");
    EXPECT_EQ(e.category, "TunnelProvider");
    EXPECT_EQ(e.type, oslog::Type::kDefault);  // info lines are written at the default level
  }
}

TEST(TunnelSettings, DnsServersMustBeIpLiteralsAndNeverEndUpEmpty) {
  struct Case {
    const char* name;
    std::optional<ne::Strings> given;
    ne::Strings servers;
    bool logs_invalid;
  };
  // A list that is empty after filtering falls back to the two default servers, but an empty or
  // absent list does so without an invalid-entry note; a kept address is passed on in its
  // canonical printed form, as the upper-case IPv6 case shows.
  const Case cases[] = {
      {"none", std::nullopt, {"8.8.8.8", "1.1.1.1"}, false},
      {"empty", ne::Strings{}, {"8.8.8.8", "1.1.1.1"}, false},
      {"all invalid", ne::Strings{"dns.google", ""}, {"8.8.8.8", "1.1.1.1"}, true},
      {"some invalid", ne::Strings{"9.9.9.9", "not an address", "2001:4860:4860::8888"},
       {"9.9.9.9", "2001:4860:4860::8888"}, true},
      {"valid", ne::Strings{"10.72.0.53"}, {"10.72.0.53"}, false},
      // An address and more after a NUL is no address; what goes on is each address as it
      // prints, never the caller's text.
      {"a NUL and resolver lines after an address",
       ne::Strings{std::string("10.82.0.53\0\nsearch evil.test\noptions ndots:9 trust-ad", 53), "10.72.0.53"},
       {"10.72.0.53"}, true},
      {"a NUL at the end", ne::Strings{std::string("10.72.0.53\0", 11)}, {"8.8.8.8", "1.1.1.1"}, true},
      {"written otherwise", ne::Strings{"2001:DB8:0:0::53"}, {"2001:db8::53"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oslog::CaptureSink log;
    // A fresh sink per case keeps one case's note from satisfying the next.
    const auto s = create_tunnel_settings(c.given, std::nullopt, 0, 0);
    EXPECT_EQ(s.dns_settings->servers, c.servers);
    EXPECT_EQ(log.contains("ignoring invalid remote_dns_servers_array: "), c.logs_invalid);
  }
}

TEST(TunnelSettings, Proxies) {
  {
    oslog::CaptureSink log;
    // With only the SOCKS port set, HTTP and HTTPS stay off and a PAC script offers SOCKS5, then
    // SOCKS, then a direct connection, with no match domains.
    const auto s = create_tunnel_settings(std::nullopt, std::nullopt, 0, 1086);
    ASSERT_TRUE(s.proxy_settings);
    EXPECT_FALSE(s.proxy_settings->http_enabled);
    EXPECT_FALSE(s.proxy_settings->https_enabled);
    EXPECT_FALSE(s.proxy_settings->http_server);
    EXPECT_TRUE(s.proxy_settings->auto_proxy_configuration_enabled);
    EXPECT_EQ(s.proxy_settings->proxy_auto_configuration_javascript,
              "function FindProxyForURL(url, host) {\n"
              "    return \"SOCKS5 127.0.0.1:1086; SOCKS 127.0.0.1:1086; DIRECT\";\n"
              "}");
    EXPECT_FALSE(s.proxy_settings->match_domains);
    EXPECT_TRUE(log.contains("configured SOCKS5 proxy (PAC): 127.0.0.1:1086"));
    EXPECT_FALSE(log.contains("configured HTTP/HTTPS proxy"));
  }
  {
    oslog::CaptureSink log;
    // With only the HTTP port set, the same loopback server serves HTTP and HTTPS, and automatic
    // proxy configuration stays off.
    const auto s = create_tunnel_settings(std::nullopt, std::nullopt, 1087, 0);
    ASSERT_TRUE(s.proxy_settings);
    EXPECT_TRUE(s.proxy_settings->http_enabled);
    EXPECT_EQ(s.proxy_settings->http_server, (ne::ProxyServer{"127.0.0.1", 1087}));
    EXPECT_TRUE(s.proxy_settings->https_enabled);
    EXPECT_EQ(s.proxy_settings->https_server, (ne::ProxyServer{"127.0.0.1", 1087}));
    EXPECT_FALSE(s.proxy_settings->auto_proxy_configuration_enabled);
    EXPECT_TRUE(log.contains("configured HTTP/HTTPS proxy: 127.0.0.1:1087"));
  }
}

}  // namespace
}  // namespace vorn::tunnel_provider
