/*
 * Checks how JSON config text becomes StartOptions. parse_vpn_config accepts only a single
 * well-formed JSON object. build_start_options copies known keys when their value has the expected
 * kind, and records in left_out each known key it drops. The cases pin down the integer range
 * rules, the remoteDnsServers list override, and which keys are ignored without being named.
 */
#include "vorn/vpn_kit/start_options.h"

#include <gtest/gtest.h>

#include <limits>

namespace vorn::vpn_kit {
namespace {

using Texts = std::vector<std::string>;

// Text that does not parse records a test failure and returns empty options, so the comparison
// that follows fails instead of crashing.
StartOptions build(const char* config_text) {
  auto config = parse_vpn_config(config_text);
  EXPECT_TRUE(config) << config_text;
  return config ? build_start_options(*config).options : StartOptions{};
}

TEST(StartOptions, CopiesEveryKeyWithItsKind) {
  // extra and smart_cn_vpn_mode are absent from the result. The camel-case list replaces
  // remote_dns_servers with its comma-joined texts and adds remote_dns_servers_array.
  const StartOptions options = build(R"({
    "server_ip": "10.0.0.1", "auth": "secret", "device_id": "ABC", "vorn_api_domain_port": "api.example:443",
    "remote_dns_servers": "1.1.1.1", "mode": "smart", "log_level": "info", "direct_ip_cidrs": "10.0.0.0/8",
    "server_port": 8443, "http_proxy_port": 1087, "socks_proxy_port": 1086,
    "cc_rx": 37500000, "cc_tx": 12500000, "fastest_mode": true, "cluster_enabled": false,
    "remoteDnsServers": ["8.8.8.8", "1.1.1.1"], "smart_cn_vpn_mode": true, "extra": "dropped"
  })");
  const StartOptions expected = {
      {"server_ip", std::string("10.0.0.1")},
      {"auth", std::string("secret")},
      {"device_id", std::string("ABC")},
      {"vorn_api_domain_port", std::string("api.example:443")},
      {"remote_dns_servers", std::string("8.8.8.8,1.1.1.1")},
      {"remote_dns_servers_array", Texts{"8.8.8.8", "1.1.1.1"}},
      {"mode", std::string("smart")},
      {"log_level", std::string("info")},
      {"direct_ip_cidrs", std::string("10.0.0.0/8")},
      {"server_port", std::int64_t{8443}},
      {"http_proxy_port", std::int64_t{1087}},
      {"socks_proxy_port", std::int64_t{1086}},
      {"cc_rx", std::int64_t{37500000}},
      {"cc_tx", std::int64_t{12500000}},
      {"fastest_mode", true},
      {"cluster_enabled", false},
  };
  EXPECT_EQ(options, expected);
}

TEST(StartOptions, IntegersOnlyWhenIntegralAndInRange) {
  struct Case {
    const char* value;
    std::optional<std::int64_t> port;  // as server_port
    std::optional<std::int64_t> rate;  // as cc_rx
  };
  // Ports must lie in 0..65535 and rates in 0..int64 max. A number counts when it is whole, so
  // 300.0 and -0.0 pass, while 1.5, -1, text, booleans and null do not. 9.3e18 is above int64 max
  // (about 9.22e18), and 9223372036854775808 is one past it.
  const Case cases[] = {
      {"443", 443, 443},
      {"300.0", 300, 300},
      {"0", 0, 0},
      {"-0.0", 0, 0},
      {"1.5", {}, {}},
      {"-1", {}, {}},
      {"65535", 65535, 65535},
      {"65536", {}, 65536},
      {"1e30", {}, {}},
      {"9223372036854775807", {}, std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", {}, {}},
      {"9.3e18", {}, {}},
      {"\"8443\"", {}, {}},
      {"true", {}, {}},
      {"null", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string text =
        std::string(R"({"server_port": )") + c.value + R"(, "cc_rx": )" + c.value + "}";
    const auto built = build_start_options(*parse_vpn_config(text));
    auto get = [&](const char* key) -> std::optional<std::int64_t> {
      auto found = built.options.find(key);
      if (found == built.options.end()) return std::nullopt;
      return std::get<std::int64_t>(found->second);
    };
    EXPECT_EQ(get("server_port"), c.port);
    EXPECT_EQ(get("cc_rx"), c.rate);
    // The expected left_out order is server_port, then cc_rx.
    Texts left_out;
    if (!c.port) left_out.push_back("server_port");
    if (!c.rate) left_out.push_back("cc_rx");
    EXPECT_EQ(built.left_out, left_out);
  }
}

TEST(StartOptions, DnsServerListReplacesTheTextOnlyWhenItIsAListOfTexts) {
  struct Case {
    const char* config;
    std::optional<std::string> text;
    std::optional<Texts> list;
  };
  // A list of texts, even an empty one or one holding an empty text, replaces the text option with
  // its comma join, so an empty list gives "". A non-list, or a list with a non-text item, keeps
  // remote_dns_servers as given and adds no array, and null adds neither.
  const Case cases[] = {
      {R"({"remote_dns_servers": "9.9.9.9", "remoteDnsServers": []})", "", Texts{}},
      {R"({"remote_dns_servers": "9.9.9.9", "remoteDnsServers": ["", "1.1.1.1"]})", ",1.1.1.1",
       Texts{"", "1.1.1.1"}},
      {R"({"remote_dns_servers": "9.9.9.9", "remoteDnsServers": "8.8.8.8"})", "9.9.9.9", {}},
      {R"({"remote_dns_servers": "9.9.9.9", "remoteDnsServers": ["8.8.8.8", 1]})", "9.9.9.9", {}},
      {R"({"remoteDnsServers": null})", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    const StartOptions options = build(c.config);
    auto text = options.find("remote_dns_servers");
    auto list = options.find("remote_dns_servers_array");
    EXPECT_EQ(text == options.end() ? std::nullopt
                                    : std::optional(std::get<std::string>(text->second)),
              c.text);
    EXPECT_EQ(list == options.end() ? std::nullopt : std::optional(std::get<Texts>(list->second)),
              c.list);
    // The camel-case key itself never reaches the options.
    EXPECT_EQ(options.count("remoteDnsServers"), 0u);
  }
}

TEST(StartOptions, ValuesOfTheWrongKindAreLeftOutAndNamed) {
  const auto built = build_start_options(*parse_vpn_config(
      R"({"auth": 5, "fastest_mode": "true", "mode": null, "unknown": 1, "cluster_enabled": true})"));
  EXPECT_EQ(built.options, (StartOptions{{"cluster_enabled", true}}));
  // left_out follows the builder's key order (auth, mode, fastest_mode), not the JSON order, and
  // unknown keys are never named.
  EXPECT_EQ(built.left_out, (Texts{"auth", "mode", "fastest_mode"}));
}

TEST(StartOptions, OnlyJsonObjectsAreConfigurations) {
  // Rejected: non-object JSON, truncated or empty text, a string with a byte that is not valid
  // UTF-8, and trailing content after the object.
  for (const char* text : {"[1, 2]", "\"text\"", "12", "null", "{", "", "{\"a\": \"\xff\"}",
                           "{} trailing"}) {
    EXPECT_FALSE(parse_vpn_config(text)) << text;
  }
  EXPECT_TRUE(parse_vpn_config("{}"));
  // Surrounding whitespace and multi-byte UTF-8 text are accepted.
  EXPECT_TRUE(parse_vpn_config(" {\"auth\": \"\xe5\xaf\x86\"} "));
}

}  // namespace
}  // namespace vorn::vpn_kit
