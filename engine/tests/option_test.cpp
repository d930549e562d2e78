/*
 * Tests the engine's settings read from environment variables. Each reader parses its variable on
 * first use, keeps that value until reset_for_tests, and returns a fixed fallback when the
 * variable is unset or does not parse. The fixture clears that cache around every test and unsets
 * each variable it set, so no value reaches a later test. The cases cover sizes, times capped at
 * ten years, flags, dial order and outbound binds.
 */
#include "brimlet/config/option.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

namespace brimlet::option {
namespace {

class Options : public ::testing::Test {
 protected:
  void SetUp() override { reset_for_tests(); }
  void TearDown() override {
    // Unsetting before the reset means the next test's first read sees a clean environment, not a
    // leftover value.
    for (const auto& name : set_) unsetenv(name.c_str());
    reset_for_tests();
  }
  void set(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
    // The recorded name is unset in TearDown; setenv with overwrite 1 replaces any earlier value.
    set_.push_back(name);
  }

 private:
  std::vector<std::string> set_;
};

TEST_F(Options, SizeDefaults) {
  struct Case {
    const char* name;
    std::function<uint64_t()> read;
    uint64_t fallback;
  } cases[] = {
      {"DNS_CACHE_SIZE", DNS_CACHE_SIZE, 512},
      {"DNS_TIMEOUT", DNS_TIMEOUT, 4},
      {"MAX_DNS_RETRIES", MAX_DNS_RETRIES, 4},
      {"LINK_BUFFER_SIZE", LINK_BUFFER_SIZE, 64},
      {"TCP_UPLINK_TIMEOUT", TCP_UPLINK_TIMEOUT, 10},
      {"TCP_DOWNLINK_TIMEOUT", TCP_DOWNLINK_TIMEOUT, 10},
      {"OUTBOUND_DIAL_TIMEOUT", OUTBOUND_DIAL_TIMEOUT, 4},
      {"OUTBOUND_DIAL_CONCURRENCY", OUTBOUND_DIAL_CONCURRENCY, 1},
      {"UDP_SESSION_TIMEOUT", UDP_SESSION_TIMEOUT, 30},
      {"DATAGRAM_BUFFER_SIZE", DATAGRAM_BUFFER_SIZE, 2},
      {"UDP_UPLINK_CHANNEL_SIZE", UDP_UPLINK_CHANNEL_SIZE, 256},
      {"UDP_DOWNLINK_CHANNEL_SIZE", UDP_DOWNLINK_CHANNEL_SIZE, 256},
      {"NETSTACK_OUTPUT_CHANNEL_SIZE", NETSTACK_OUTPUT_CHANNEL_SIZE, 512},
      {"NETSTACK_UDP_UPLINK_CHANNEL_SIZE", NETSTACK_UDP_UPLINK_CHANNEL_SIZE, 256},
  };
  for (const auto& c : cases) {
    // SetUp already cleared the cache, so unsetting here makes each reader return its own
    // fallback.
    unsetenv(c.name);
    EXPECT_EQ(c.read(), c.fallback) << c.name;
  }
}

TEST_F(Options, SizeValues) {
  struct Case {
    const char* value;
    uint64_t expected;
  } cases[] = {
      {"+32", 32},       {"32", 32},   {"-32", 64}, {"32k", 64}, {"", 64}, {"+", 64},
      {"18446744073709551615", 18446744073709551615ull},  {"18446744073709551616", 64},
      {" 32", 64},       {"0", 0},     {"\xff", 64},
  };
  for (const auto& c : cases) {
    // A value is kept once read, so without this reset every case would see the first case's
    // result. "-32", "32k", " 32", "" and "+" fall back to 64, as does 2^64, which does not wrap.
    // "0" is taken as 0.
    reset_for_tests();
    set("LINK_BUFFER_SIZE", c.value);
    EXPECT_EQ(LINK_BUFFER_SIZE(), c.expected) << '"' << c.value << '"';
  }
}

// Every time setting saturates at ten years, so that turning it into a clock duration (and
// adding that to now) cannot overflow; what does not parse still falls back.
TEST_F(Options, TimeSettingsSaturateAtTenYears) {
  constexpr uint64_t kTenYears = 315'360'000;
  struct Case {
    const char* value;
    uint64_t expected;  // for a fallback of 4
  } values[] = {
      {"4", 4},
      {"315360000", kTenYears},
      {"315360001", kTenYears},
      {"10000000000", kTenYears},
      {"18446744073709551615", kTenYears},
      {"18446744073709551616", 4},
      {"-1", 4},
  };
  const char* names[] = {"DNS_TIMEOUT", "TCP_UPLINK_TIMEOUT", "TCP_DOWNLINK_TIMEOUT",
                         "OUTBOUND_DIAL_TIMEOUT", "UDP_SESSION_TIMEOUT"};
  std::function<uint64_t()> readers[] = {DNS_TIMEOUT, TCP_UPLINK_TIMEOUT, TCP_DOWNLINK_TIMEOUT,
                                         OUTBOUND_DIAL_TIMEOUT, UDP_SESSION_TIMEOUT};
  for (const auto& c : values) {
    // parse_seconds is checked on its own with a fallback of 4: "315360001" caps at 315360000,
    // "-1" gives 4.
    EXPECT_EQ(parse_seconds(c.value, 4), c.expected) << c.value;
    for (std::size_t i = 0; i < std::size(names); ++i) {
      reset_for_tests();
      set(names[i], c.value);
      const uint64_t read = readers[i]();
      EXPECT_LE(read, kTenYears) << names[i] << "=" << c.value;
      // Only capped values are compared exactly, because each reader has its own fallback; for
      // example, UDP_SESSION_TIMEOUT gives 30 for "-1".
      if (c.expected == kTenYears) {
        EXPECT_EQ(read, kTenYears) << names[i] << "=" << c.value;
      }
      // The conversion the engine makes must stay representable, with room to add it to now.
      const auto as_clock = std::chrono::steady_clock::now() + std::chrono::seconds(read);
      // If now plus the duration overflowed, the sum would not lie after now.
      EXPECT_GT(as_clock, std::chrono::steady_clock::now());
    }
  }
  // Ten years of 365 days: 365 × 86400 × 10 = 315,360,000 seconds.
  EXPECT_EQ(kMaxSeconds, kTenYears);
}

TEST_F(Options, DnsCacheSizeZeroIsReadAsOne) {
  set("DNS_CACHE_SIZE", "0");
  EXPECT_EQ(DNS_CACHE_SIZE(), 1u);
}

TEST_F(Options, FlagsAreFalseOnlyForExactFalse) {
  struct Case {
    const char* value;  // nullptr: unset
    bool expected;
  } cases[] = {{nullptr, true}, {"false", false}, {"true", true}, {"FALSE", true}, {"0", true}, {"", true}};
  for (const auto& c : cases) {
    reset_for_tests();
    if (c.value) {
      set("HTTP_DOMAIN_SNIFFING", c.value);
    } else {
      unsetenv("HTTP_DOMAIN_SNIFFING");
    }
    EXPECT_EQ(HTTP_DOMAIN_SNIFFING(), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(Options, TlsSniffingFallsBackToDomainSniffing) {
  struct Case {
    const char* tls;     // nullptr: unset
    const char* domain;  // nullptr: unset
    bool expected;
  } cases[] = {
      {nullptr, "false", false}, {"true", "false", true}, {"yes", "false", false},
      {"false", nullptr, false}, {nullptr, nullptr, true}, {"yes", nullptr, true},
  };
  for (const auto& c : cases) {
    reset_for_tests();
    // Values set by earlier cases stay in the environment until TearDown, so both are cleared
    // before each case.
    unsetenv("TLS_DOMAIN_SNIFFING");
    unsetenv("DOMAIN_SNIFFING");
    if (c.tls) set("TLS_DOMAIN_SNIFFING", c.tls);
    if (c.domain) set("DOMAIN_SNIFFING", c.domain);
    // An exact "true" or "false" in TLS_DOMAIN_SNIFFING decides. Any other value, such as "yes",
    // falls through to DOMAIN_SNIFFING, and the result is true when that is unset too.
    EXPECT_EQ(TLS_DOMAIN_SNIFFING(), c.expected)
        << (c.tls ? c.tls : "-") << " / " << (c.domain ? c.domain : "-");
  }
}

TEST_F(Options, DialOrder) {
  struct Case {
    const char* value;
    DialOrder expected;
  } cases[] = {{"random", DialOrder::kRandom},
               {"partial-random", DialOrder::kPartialRandom},
               {"ordered", DialOrder::kOrdered},
               {"Random", DialOrder::kOrdered},
               {"", DialOrder::kOrdered}};
  // Matching is case-sensitive: "Random" and "" both give kOrdered.
  for (const auto& c : cases) {
    reset_for_tests();
    set("OUTBOUND_DIAL_ORDER", c.value);
    EXPECT_EQ(OUTBOUND_DIAL_ORDER(), c.expected) << c.value;
  }
}

OutboundBind addr(const char* text) { return {OutboundBind::Address{asio::ip::make_address(text)}}; }
OutboundBind iface(const char* name) { return {OutboundBind::Interface{name}}; }

TEST_F(Options, OutboundBinds) {
  auto scoped = asio::ip::make_address_v6("fe80::1");
  // Scope id 4 matches the "%4" and "%+4" suffixes.
  scoped.scope_id(4);
  struct Case {
    const char* text;
    std::vector<OutboundBind> expected;
  } cases[] = {
      {"0.0.0.0,::", {addr("0.0.0.0"), addr("::")}},
      {"en0", {iface("en0")}},
      {"fe80::1%4", {{OutboundBind::Address{asio::ip::address(scoped)}}}},
      {"fe80::1%+4", {{OutboundBind::Address{asio::ip::address(scoped)}}}},
      {" 10.0.0.2 , eth1 ", {addr("10.0.0.2"), iface("eth1")}},
      {"fe80::1%4%5", {iface("fe80::1%4%5")}},
      {"fe80::1%x", {iface("fe80::1%x")}},
      {"1.2.3.4%4", {iface("1.2.3.4%4")}},
      {"a,,b", {iface("a"), iface(""), iface("b")}},
  };
  // Entries are split on commas and trimmed. An entry that parses as an address becomes Address.
  // Anything else, even an empty entry, a double scope or an IPv4 address with a scope, becomes
  // Interface.
  for (const auto& c : cases) EXPECT_EQ(parse_binds(c.text), c.expected) << c.text;

  unsetenv("OUTBOUND_INTERFACE");
  // With the variable unset, the binds are the unspecified IPv4 and IPv6 addresses.
  EXPECT_EQ(OUTBOUND_BINDS(), (std::vector<OutboundBind>{addr("0.0.0.0"), addr("::")}));
}

TEST_F(Options, ValueIsKeptOnceRead) {
  set("DNS_TIMEOUT", "7");
  EXPECT_EQ(DNS_TIMEOUT(), 7u);
  set("DNS_TIMEOUT", "9");
  // The first read cached 7, so the new value shows only after reset_for_tests.
  EXPECT_EQ(DNS_TIMEOUT(), 7u);
  reset_for_tests();
  EXPECT_EQ(DNS_TIMEOUT(), 9u);
}

TEST_F(Options, ConstantsWithoutVariables) {
  // These are constants, not readers, so no environment variable changes them.
  EXPECT_FALSE(ENABLE_IPV6);
  EXPECT_FALSE(PREFER_IPV6);
  EXPECT_EQ(UNSPECIFIED_BIND_ADDR.address().to_string(), "0.0.0.0");
  EXPECT_EQ(UNSPECIFIED_BIND_ADDR.port(), 0);
}

}  // namespace
}  // namespace brimlet::option
