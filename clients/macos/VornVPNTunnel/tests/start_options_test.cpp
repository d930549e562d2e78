/*
 * Checks how read_engine_arguments turns the tunnel's start options into the engine's arguments,
 * and how engine_arguments_line prints them. The options are a map from key to a value of one of
 * several kinds. Each test builds a TunnelOptions and an optional kept cluster flag, reads the
 * arguments and compares their fields. The table tests also capture the log through
 * oslog::CaptureSink, to check which keys are reported as ignored and that a secret's text never
 * appears there. A key that is missing or of the wrong kind falls back to a default, and a text is
 * accepted only when all of it is valid.
 */
#include "vorn/tunnel_provider/start_options.h"

#include <gtest/gtest.h>

#include "vorn/oslog/oslog.h"

namespace vorn::tunnel_provider {
namespace {

using ne::TunnelOptions;

// Runs three times: with no kept flag, with false kept and with true kept. With no cluster_enabled
// option the result follows the kept flag, or is true when none is kept; every other field gets
// the same default each time.
TEST(StartOptions, EmptyOptionsGiveEveryDefault) {
  for (std::optional<bool> kept : {std::optional<bool>(), std::optional<bool>(false), std::optional<bool>(true)}) {
    const EngineArguments a = read_engine_arguments(TunnelOptions{}, kept);
    EXPECT_EQ(a.server_ip, "");
    EXPECT_EQ(a.server_port, 0);
    EXPECT_EQ(a.auth, "");
    EXPECT_EQ(a.cc_rx, 0);
    EXPECT_EQ(a.cc_tx, 0);
    EXPECT_EQ(a.device_id, "");
    EXPECT_EQ(a.vorn_api_domain_port, "");
    // A missing remote_dns_servers gives this two-server list, whereas an empty text that is given
    // stays empty, as the next test shows.
    EXPECT_EQ(a.remote_dns_servers, "8.8.8.8,1.1.1.1");
    EXPECT_EQ(a.mode, "smart");
    EXPECT_EQ(a.log_level, "info");
    EXPECT_EQ(a.http_proxy_port, 0);
    EXPECT_EQ(a.socks_proxy_port, 0);
    EXPECT_EQ(a.direct_ip_cidrs, "");
    EXPECT_FALSE(a.fastest_mode);
    EXPECT_EQ(a.cluster_enabled, kept.value_or(true));
  }
}

// Sets every key to a value of the right kind and expects each field to take it unchanged.
// remote_dns_servers_array is given as well, but the field comes from the remote_dns_servers text:
// it ends up empty, not 9.9.9.9.
TEST(StartOptions, EveryKeyIsReadWithItsKind) {
  const TunnelOptions o{{"server_ip", std::string("203.0.113.7")},
                        {"server_port", std::int64_t{8443}},
                        {"auth", std::string("secret")},
                        {"cc_rx", std::int64_t{37'500'000}},
                        {"cc_tx", std::int64_t{-5}},
                        {"device_id", std::string("DEV-1")},
                        {"vorn_api_domain_port", std::string("api.vorn.test:443")},
                        {"remote_dns_servers", std::string("")},
                        {"mode", std::string("global")},
                        {"log_level", std::string("debug")},
                        {"http_proxy_port", std::int64_t{1087}},
                        {"socks_proxy_port", std::int64_t{1086}},
                        {"direct_ip_cidrs", std::string("10.0.0.0/8")},
                        {"fastest_mode", true},
                        {"cluster_enabled", false},
                        {"remote_dns_servers_array", ne::Strings{"9.9.9.9"}}};
  // The kept flag is true while cluster_enabled is given as false; a given option of the right
  // kind wins over the kept flag.
  const EngineArguments a = read_engine_arguments(o, true);
  EXPECT_EQ(a.server_ip, "203.0.113.7");
  EXPECT_EQ(a.server_port, 8443);
  EXPECT_EQ(a.auth, "secret");
  EXPECT_EQ(a.cc_rx, 37'500'000);
  EXPECT_EQ(a.cc_tx, -5);  // passed on; the engine clamps its own send rate
  EXPECT_EQ(a.device_id, "DEV-1");
  EXPECT_EQ(a.vorn_api_domain_port, "api.vorn.test:443");
  EXPECT_EQ(a.remote_dns_servers, "");  // a text that is present is used as it stands
  EXPECT_EQ(a.mode, "global");
  EXPECT_EQ(a.log_level, "debug");
  EXPECT_EQ(a.http_proxy_port, 1087);
  EXPECT_EQ(a.socks_proxy_port, 1086);
  EXPECT_EQ(a.direct_ip_cidrs, "10.0.0.0/8");
  EXPECT_TRUE(a.fastest_mode);
  EXPECT_FALSE(a.cluster_enabled);
}

// Values of the wrong kind take the default; booleans count as numbers but never as a port; a
// port outside 0-65535 is never wrapped into range.
TEST(StartOptions, KindsAndRangesTable) {
  // One row per option value: the expected server_port, fastest_mode, cluster_enabled and mode,
  // and whether a note that server_port was ignored is logged.
  struct Case {
    const char* name;
    TunnelOptions options;
    std::optional<bool> kept;
    // 0 stands for no port taken.
    std::uint16_t port;
    bool fastest;
    bool cluster;
    std::string mode;
    // True only for a number out of range; a value of the wrong kind falls back silently, as the
    // text, true and list rows show.
    bool logs_port;
  };
  // 70000 cut down to 16 bits would be 70000 - 65536 = 4464, so the row expects 0 and a log line
  // instead. For fastest_mode and cluster_enabled any nonzero number is true (2, 7), and cluster 7
  // even overrides a kept false. A text never counts as a boolean, so "false" for cluster takes
  // the kept flag, or true when none is kept. An empty mode text is kept as it stands rather than
  // becoming smart.
  const Case cases[] = {
      {"port as text", {{"server_port", std::string("443")}}, {}, 0, false, true, "smart", false},
      {"port 65535", {{"server_port", std::int64_t{65535}}}, {}, 65535, false, true, "smart", false},
      {"port 65536", {{"server_port", std::int64_t{65536}}}, {}, 0, false, true, "smart", true},
      {"port 70000 (not 4464)", {{"server_port", std::int64_t{70000}}}, {}, 0, false, true, "smart", true},
      {"port -1", {{"server_port", std::int64_t{-1}}}, {}, 0, false, true, "smart", true},
      {"port true (not port 1)", {{"server_port", true}}, {}, 0, false, true, "smart", false},
      {"port as list", {{"server_port", ne::Strings{"443"}}}, {}, 0, false, true, "smart", false},
      {"fastest 2", {{"fastest_mode", std::int64_t{2}}}, {}, 0, true, true, "smart", false},
      {"fastest 0", {{"fastest_mode", std::int64_t{0}}}, {}, 0, false, true, "smart", false},
      {"fastest as text", {{"fastest_mode", std::string("true")}}, {}, 0, false, true, "smart", false},
      {"cluster as text, nothing kept", {{"cluster_enabled", std::string("false")}}, {}, 0, false, true, "smart", false},
      {"cluster as text, false kept", {{"cluster_enabled", std::string("true")}}, false, 0, false, false, "smart", false},
      {"cluster 0 beats the kept flag", {{"cluster_enabled", std::int64_t{0}}}, true, 0, false, false, "smart", false},
      {"cluster 7", {{"cluster_enabled", std::int64_t{7}}}, false, 0, false, true, "smart", false},
      {"mode as number", {{"mode", std::int64_t{1}}}, {}, 0, false, true, "smart", false},
      {"mode empty", {{"mode", std::string("")}}, {}, 0, false, true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so each row checks a capture of its own.
    oslog::CaptureSink log;
    const EngineArguments a = read_engine_arguments(c.options, c.kept);
    EXPECT_EQ(a.server_port, c.port);
    EXPECT_EQ(a.fastest_mode, c.fastest);
    EXPECT_EQ(a.cluster_enabled, c.cluster);
    EXPECT_EQ(a.mode, c.mode);
    // contains looks for this prefix; on failure the captured texts are printed to show what was
    // logged.
    EXPECT_EQ(log.contains("start option server_port ignored: "), c.logs_port) << ::testing::PrintToString(log.texts());
  }
}

// Every text is read on its whole length. A control byte (a NUL first of all, which would end
// the engine's C string early) makes a text a value of another kind; an address must be one
// whole; the lists keep their valid entries, printed from what was parsed.
TEST(StartOptions, TextsAreCheckedWhole) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the embedded NUL, which a plain C string literal would cut
  // off.
  const std::string hostile = "10.82.0.53\0\nsearch evil.test\noptions ndots:9 trust-ad"s;
  struct Case {
    const char* key;
    std::string given;
    // Pointer to the member this row checks, read back as a.*field.
    std::string EngineArguments::*field;
    std::string engine_gets;
    std::string logged;  // "": nothing about this key
  };
  const Case cases[] = {
      {"server_ip", "203.0.113.7\0.evil"s, &EngineArguments::server_ip, "",
       "start option server_ip ignored: its text holds a control byte"},
      {"server_ip", "node.vorn.test", &EngineArguments::server_ip, "",
       "start option server_ip ignored: \"node.vorn.test\" is not an IP address"},
      {"server_ip", "2001:DB8:0::7", &EngineArguments::server_ip, "2001:db8::7", ""},
      {"auth", "node-auth\0more"s, &EngineArguments::auth, "", "start option auth ignored: its text holds a control byte"},
      {"auth", "node-auth\r\n", &EngineArguments::auth, "", "start option auth ignored: its text holds a control byte"},
      {"device_id", "DEVICE\n42", &EngineArguments::device_id, "",
       "start option device_id ignored: its text holds a control byte"},
      {"vorn_api_domain_port", "api.vorn.test\0.evil:443"s, &EngineArguments::vorn_api_domain_port, "",
       "start option vorn_api_domain_port ignored: its text holds a control byte"},
      {"mode", "global\0"s, &EngineArguments::mode, "smart", "start option mode ignored: its text holds a control byte"},
      {"log_level", "debug\t", &EngineArguments::log_level, "info",
       "start option log_level ignored: its text holds a control byte"},
      {"remote_dns_servers", hostile + ",1.1.1.1", &EngineArguments::remote_dns_servers, "1.1.1.1",
       "ignoring invalid remote_dns_servers: [\"10.82.0.53\\0\\nsearch evil.test\\noptions ndots:9 trust-ad\"]"},
      {"remote_dns_servers", hostile, &EngineArguments::remote_dns_servers, "", "ignoring invalid remote_dns_servers: "},
      {"remote_dns_servers", "10.72.0.53\0"s + std::string(289, 'x'), &EngineArguments::remote_dns_servers, "",
       "ignoring invalid remote_dns_servers: "},
      {"remote_dns_servers", " 10.72.0.53,\n2001:DB8::53 ,,9.9.9.9", &EngineArguments::remote_dns_servers,
       "10.72.0.53,2001:db8::53,9.9.9.9", ""},
      {"direct_ip_cidrs", "10.0.0.0/8\0,192.168.7.9/16,\n10.1.2.3/8 ,203.0.113.7/32\0x"s,
       &EngineArguments::direct_ip_cidrs, "192.168.0.0/16,10.0.0.0/8", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + ::testing::PrintToString(c.given));
    oslog::CaptureSink log;
    // No kept flag, since no row sets a cluster option.
    const EngineArguments a = read_engine_arguments(TunnelOptions{{c.key, c.given}}, std::nullopt);
    EXPECT_EQ(a.*c.field, c.engine_gets);
    // Whatever key the row set, no field of the result may hold a NUL.
    EXPECT_FALSE(a.holds_nul());
    const std::string said = ::testing::PrintToString(log.texts());
    if (c.logged.empty()) {
      // When nothing is expected, the key's name must not appear anywhere in the log.
      EXPECT_FALSE(said.find(c.key) != std::string::npos) << said;
    } else {
      EXPECT_TRUE(log.contains(c.logged)) << said;
    }
    // The log names the key, never a secret's text.
    if (std::string(c.key) == "auth") {
      // Each auth row gives a text beginning with node-auth, and that text must appear nowhere in
      // what was logged.
      EXPECT_EQ(said.find("node-auth"), std::string::npos) << said;
    }
  }
}

// auth and device_id are given texts that are easy to spot, and the whole line is compared, so
// neither may appear in it. The server is printed as ip:port and the flags as true or false.
TEST(StartOptions, TheParameterLineNamesNeitherAuthNorDevice) {
  EngineArguments a;
  a.server_ip = "203.0.113.7";
  a.server_port = 443;
  a.auth = "auth-8c1f";
  a.device_id = "DEVICE-77";
  a.mode = "global";
  a.http_proxy_port = 1087;
  a.socks_proxy_port = 1086;
  a.direct_ip_cidrs = "10.0.0.0/8";
  a.fastest_mode = true;
  a.cluster_enabled = false;
  EXPECT_EQ(engine_arguments_line(a),
            "brimlet_start params: server=203.0.113.7:443, mode=global, http_proxy=1087, socks_proxy=1086, "
            "direct_cidrs=10.0.0.0/8, fastest_mode=true, cluster=false");
}

}  // namespace
}  // namespace vorn::tunnel_provider
