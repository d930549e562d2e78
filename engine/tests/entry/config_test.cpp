/*
 * Checks how BrimletConfig::to_config turns the provider's flat arguments into one Config: a tun
 * inbound, a hysteria outbound followed by a direct one, DNS servers, a log level, and an ordered
 * list of Direct routing rules. The ConfigAssembly fixture gives each test a capture sink and an
 * info-level logger, so the tests can compare both the assembled fields and the lines logged while
 * building them. warnings() narrows the capture to WARN texts. The last test calls the standalone
 * parsers for DNS lists and level names directly.
 */
#include "brimlet/config/config.h"

#include <gtest/gtest.h>

#include "brimlet/logger.h"
#include "vorn/oslog/oslog.h"

namespace brimlet {
namespace {

// make_address throws on text it cannot parse, so every literal passed here must be a valid IPv4
// or IPv6 address.
asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

// Keeps only WARN entries and drops the 7-character "[WARN] " prefix, so "[WARN] x" becomes "x"
// and expectations hold just the message.
std::vector<std::string> warnings(const vorn::oslog::CaptureSink& log) {
  std::vector<std::string> out;
  for (const auto& e : log.entries()) {
    if (e.text.starts_with("[WARN] ")) out.push_back(e.text.substr(7));
  }
  return out;
}

// SetUp turns syslog off and installs an info-level logger; the ASSERT_TRUE there ends the test
// early if the logger cannot be set up.
class ConfigAssembly : public ::testing::Test {
 protected:
  void SetUp() override {
    vorn::oslog::configure({.syslog = false});
    ASSERT_TRUE(setup_logger(vorn::log::LevelFilter::kInfo));
  }
  vorn::oslog::CaptureSink log;
};

// One full argument set. The inbound keeps the read context pointer as given. The rules hold the
// API host without its port, then the server address, and FINAL goes to the first outbound.
TEST_F(ConfigAssembly, InboundOutboundsAndDefaults) {
  int ctx = 0;
  BrimletConfig args;
  args.read_ctx = &ctx;
  args.write_ctx = &ctx;
  args.mtu = -1;
  args.server_ip = "203.0.113.7";
  args.server_port = 443;
  args.auth = "secret";
  args.cc_rx = 37'500'000;
  args.cc_tx = -1;
  args.device_id = "DEV";
  args.api_endpoint = "api.example.com:443";
  args.mode = "global";
  args.http_proxy_port = 1087;
  args.socks_proxy_port = 1086;
  Config c = args.to_config();

  ASSERT_EQ(c.inbounds.size(), 1u);
  EXPECT_EQ(c.inbounds[0].protocol, "tun");
  EXPECT_EQ(c.inbounds[0].tag, "tun");
  EXPECT_EQ(c.inbounds[0].settings.mtu, 0);  // -1 is passed on as 0
  EXPECT_EQ(c.inbounds[0].settings.read_ctx, &ctx);
  EXPECT_TRUE(c.inbounds[0].settings.fake_dns_exclude.empty());
  EXPECT_TRUE(c.inbounds[0].settings.fake_dns_include.empty());
  ASSERT_EQ(c.outbounds.size(), 2u);
  EXPECT_EQ(c.outbounds[0].protocol, "hysteria");
  EXPECT_EQ(c.outbounds[0].tag, "hysteria_out");
  ASSERT_TRUE(c.outbounds[0].settings);
  EXPECT_EQ(c.outbounds[0].settings->server, "203.0.113.7");
  EXPECT_EQ(c.outbounds[0].settings->port, 443u);
  EXPECT_EQ(c.outbounds[0].settings->cc_tx, -1);  // clamped where the rate is stored
  EXPECT_EQ(c.outbounds[1].protocol, "direct");
  EXPECT_EQ(c.outbounds[1].tag, "Direct");
  EXPECT_FALSE(c.outbounds[1].settings);
  ASSERT_TRUE(c.dns);
  EXPECT_EQ(c.dns->servers, std::vector<std::string>{"1.1.1.1"});
  EXPECT_FALSE(c.domain_resolve);
  EXPECT_EQ(c.log_level, LogLevel::kInfo);
  EXPECT_EQ(c.http_proxy_port, 1087);
  EXPECT_EQ(c.socks_proxy_port, 1086);
  EXPECT_EQ(c.rules, (std::vector<RoutingRule>{{"Direct", DomainKeywordRule{"api.example.com"}},
                                               {"Direct", IpExactRule{ip("203.0.113.7")}}}));
  // No DNS text was set, so the log line shows an empty dns= while the config itself falls back to
  // 1.1.1.1.
  EXPECT_TRUE(log.contains(
      "[INFO] [BrimletConfig] to_config: mode=global, server=203.0.113.7:443, dns=, "
      "http_proxy_port=1087"));
  EXPECT_TRUE(log.contains(
      "[INFO] [BrimletConfig] total 2 routing rules, FINAL -> hysteria_out (first outbound)"));
  // The auth value must appear in no captured line at any level.
  for (const auto& e : log.entries()) EXPECT_EQ(e.text.find("secret"), std::string::npos);
}

TEST_F(ConfigAssembly, RulesInOrder) {
  const RoutingRule geo{"Direct", GeoIpRule{"geo.mmdb", "cn"}};
  const RoutingRule smart{"Direct", SmartRule{}};
  // The cases show these rules. An endpoint with an empty host before the colon adds no rule. CIDR
  // text is split on commas, and blank pieces are skipped without a warning. An entry without a
  // prefix length, or with one beyond 32, is warned about and left out. In smart mode a GeoIP rule
  // and a smart rule are added, and an asset directory is prefixed to the database path. "Smart"
  // in capitals is not smart mode.
  struct Case {
    const char* name;
    std::string api_endpoint;
    std::string server_ip;
    std::string cidrs;
    std::string mode;
    std::string asset_dir;
    std::vector<RoutingRule> rules;
    std::vector<std::string> warnings;
  } cases[] = {
      {"colon first", ":443", "host.example", "", "global", "", {}, {}},
      {"address host", "10.1.2.3:8443", "", "", "global", "",
       {{"Direct", IpExactRule{ip("10.1.2.3")}}}, {}},
      {"no port", "api.example.com", "", "", "global", "",
       {{"Direct", DomainKeywordRule{"api.example.com"}}}, {}},
      {"ranges", "", "", "10.0.0.0/8, ,bad,1.2.3.4/33,192.168.0.0/+16", "global", "",
       {{"Direct", IpCidrListRule{{{ip("10.0.0.0"), 8}, {ip("192.168.0.0"), 16}}}}},
       {"[BrimletConfig] 无法解析 CIDR: bad", "[BrimletConfig] 无法解析 CIDR: 1.2.3.4/33"}},
      {"bare address", "", "", "1.2.3.4", "global", "", {},
       {"[BrimletConfig] 无法解析 CIDR: 1.2.3.4"}},
      {"smart without assets", "", "", "", "smart", "", {geo, smart}, {}},
      {"smart with assets", "", "", "", "smart", "/opt/assets",
       {{"Direct", GeoIpRule{"/opt/assets/geo.mmdb", "cn"}}, smart}, {}},
      {"Smart is another mode", "", "", "", "Smart", "", {}, {}},
      {"all", "api.example.com:443", "2001:db8::7", "fd00::/8", "smart", "",
       {{"Direct", DomainKeywordRule{"api.example.com"}}, {"Direct", IpExactRule{ip("2001:db8::7")}},
        {"Direct", IpCidrListRule{{{ip("fd00::"), 8}}}}, geo, smart},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the capture keeps each case's warnings apart from those of the case before.
    log.clear();
    // Fresh arguments per case, so every field a case leaves out takes its default.
    BrimletConfig args;
    args.api_endpoint = c.api_endpoint;
    args.server_ip = c.server_ip;
    args.direct_ip_cidrs = c.cidrs;
    args.mode = c.mode;
    args.asset_dir = c.asset_dir;
    EXPECT_EQ(args.to_config().rules, c.rules);
    EXPECT_EQ(warnings(log), c.warnings);
  }
}

TEST(ConfigValues, DnsServersAndLogLevels) {
  EXPECT_EQ(parse_dns_servers(""), std::vector<std::string>{"1.1.1.1"});
  EXPECT_EQ(parse_dns_servers(" , ,"), std::vector<std::string>{});
  EXPECT_EQ(parse_dns_servers(" 8.8.8.8 ,, 9.9.9.9"), (std::vector<std::string>{"8.8.8.8", "9.9.9.9"}));
  struct Case {
    const char* text;
    LogLevel level;
  } cases[] = {{"trace", LogLevel::kTrace}, {"debug", LogLevel::kDebug}, {"info", LogLevel::kInfo},
               {"warn", LogLevel::kWarn},   {"error", LogLevel::kError}, {"INFO", LogLevel::kInfo},
               {"Debug", LogLevel::kInfo},  {"verbose", LogLevel::kInfo}};
  // "Debug" and "verbose" both come back as info, so as far as these cases show only the exact
  // lower-case names select other levels.
  for (const Case& c : cases) EXPECT_EQ(parse_log_level(c.text), c.level) << c.text;
  EXPECT_EQ(level_filter(LogLevel::kWarn), vorn::log::LevelFilter::kWarn);
}

}  // namespace
}  // namespace brimlet
