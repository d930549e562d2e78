// The provider through the extension runner, over a fake engine: the start sequence, its
// failures and what a stop does to the engine.
#include "vorn/tunnel_provider/packet_tunnel_provider.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/provider_harness.h"
#include "vorn/oslog/oslog.h"
#include "vorn/tunnel_provider/options_store.h"
#include "vorn/tunnel_provider/provider_log.h"
#include "vorn/tunnel_provider/start_options.h"
#include "vorn/tunnel_provider/tunnel_settings.h"

namespace vorn::tunnel_provider {
namespace {

using namespace std::chrono_literals;
using testing::FakeEngine;
using testing::ProviderRun;
using S = ne::TunnelStatus;

// Options for a full start: the auth and the device id must never reach the log. The DNS array,
// the direct CIDRs and both proxy ports are checked against the settings that get applied, and the
// other values are checked against the engine's arguments.
const ne::TunnelOptions kOptions{{"server_ip", std::string("203.0.113.7")},
                                 {"server_port", std::int64_t{443}},
                                 {"auth", std::string("node-auth-7d1c")},
                                 {"cc_rx", std::int64_t{37'500'000}},
                                 {"cc_tx", std::int64_t{12'500'000}},
                                 {"device_id", std::string("DEVICE-42")},
                                 {"vorn_api_domain_port", std::string("api.vorn.test:443")},
                                 {"remote_dns_servers", std::string("10.72.0.53")},
                                 {"remote_dns_servers_array", ne::Strings{"10.72.0.53"}},
                                 {"mode", std::string("global")},
                                 {"log_level", std::string("debug")},
                                 {"http_proxy_port", std::int64_t{1087}},
                                 {"socks_proxy_port", std::int64_t{1086}},
                                 {"direct_ip_cidrs", std::string("10.0.0.0/8,192.168.0.0/16")},
                                 {"fastest_mode", false},
                                 {"cluster_enabled", false}};

// Keeps only the provider's own log lines, picked by category, so that other categories' output
// cannot affect has_line or the checks that the log is empty.
std::vector<std::string> provider_lines(const oslog::CaptureSink& log) {
  std::vector<std::string> out;
  for (const auto& e : log.entries()) {
    if (e.category == kLogCategory) out.push_back(e.text);
  }
  return out;
}

// Matches a whole line exactly, not a part of one.
bool has_line(const oslog::CaptureSink& log, const std::string& line) {
  for (const auto& l : provider_lines(log)) {
    if (l == line) return true;
  }
  return false;
}

// Returns a copy of the fake engine's recorded calls, in the order they were made.
std::vector<std::string> engine_calls(FakeEngine& e) { return e.calls.items(); }

bool called(FakeEngine& e, const std::string& call) {
  auto calls = engine_calls(e);
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

TEST(Provider, WithoutOptionsAndNothingKeptTheStartFailsWithMinusOne) {
  testing::ScratchDir dir;
  oslog::CaptureSink log;
  ProviderRun run(testing::test_settings(dir.path()));
  run.start(std::nullopt);
  auto statuses = run.until(S::kDisconnected);
  ASSERT_TRUE(statuses.back().error);
  // The code -1 with this text is what a start gets when no options are passed and none are kept.
  EXPECT_EQ(*statuses.back().error,
            (ne::ProviderError{"com.dorvex.vpn1.Tunnel", -1, "No tunnel options available"}));
  EXPECT_EQ(run.exit_code(), 1);
  // The start failed before the engine got any call, and the provider logged nothing.
  EXPECT_TRUE(engine_calls(run.engine).empty());
  EXPECT_TRUE(provider_lines(log).empty()) << ::testing::PrintToString(provider_lines(log));
}

TEST(Provider, StartsTheEngineAppliesTheSettingsCarriesPacketsAndStops) {
  testing::ScratchDir dir;
  oslog::CaptureSink log;
  ProviderRun run(testing::test_settings(dir.path()));
  run.start(kOptions);
  // until returns the statuses seen up to the one asked for, so the last of them must be that
  // status.
  ASSERT_EQ(run.until(S::kConnected).back().status, S::kConnected);

  auto launch = run.engine.launched();
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->rt_id, 123);
  EXPECT_EQ(launch->mtu, 1400);
  EXPECT_NE(launch->read_ctx, nullptr);
  // One bridge serves as the context for both reads and writes, so the two pointers are equal.
  EXPECT_EQ(launch->read_ctx, launch->write_ctx);
  EXPECT_EQ(launch->read_fn, &packetFlowReadFn);
  EXPECT_EQ(launch->write_fn, &packetFlowWriteFn);
  EXPECT_EQ(launch->flush_fn, &packetFlowFlushFn);
  EXPECT_EQ(launch->ready_fn, &packetFlowReadyFn);
  EXPECT_EQ(launch->asset_directory, (dir.path() / "assets").string());
  // The engine gets exactly the arguments read_engine_arguments builds from these options when no
  // cluster flag is kept.
  EXPECT_EQ(launch->arguments, read_engine_arguments(kOptions, std::nullopt));
  // The ready callback first, the cluster flag right before the start.
  EXPECT_EQ(engine_calls(run.engine), (std::vector<std::string>{"connected callback", "cluster false", "start"}));

  const auto applied = run.applier->applied.items();
  ASSERT_EQ(applied.size(), 1u);
  // The settings are built from the DNS array, the direct CIDRs string and the HTTP and SOCKS
  // proxy ports, in that order.
  EXPECT_EQ(applied[0], create_tunnel_settings(ne::Strings{"10.72.0.53"}, "10.0.0.0/8,192.168.0.0/16", 1087, 1086));

  for (const char* line : {"tunnel starting", "proxy ports: HTTP=1087, SOCKS5=1086",
                           "brimlet_start params: server=203.0.113.7:443, mode=global, http_proxy=1087, "
                           "socks_proxy=1086, direct_cidrs=10.0.0.0/8,192.168.0.0/16, fastest_mode=false, "
                           "cluster=false",
                           "starting brimlet (packetFlow)", "brimlet subsystems ready, applying tunnel settings",
                           "tunnel settings applied, tunnel ready"}) {
    EXPECT_TRUE(has_line(log, line)) << line << "\n" << ::testing::PrintToString(provider_lines(log));
  }
  for (const auto& e : log.entries()) {
    // No log line in any category carries the auth or the device id.
    EXPECT_EQ(e.text.find("node-auth-7d1c"), std::string::npos) << e.text;
    EXPECT_EQ(e.text.find("DEVICE-42"), std::string::npos) << e.text;
    if (e.category == kLogCategory) {
      // Every provider line is logged at the default type, whatever the options' log_level says.
      EXPECT_EQ(e.type, oslog::Type::kDefault) << e.text;
    }
  }

  // Packets both ways.
  ne::PacketBatch batch;
  for (std::uint8_t i = 1; i <= 3; ++i) {
    // Packets of 21, 22 and 23 bytes, each filled with 0x45, so each begins as IPv4.
    batch.packets.push_back(ne::Packet(20 + i, 0x45));
    batch.families.push_back(AF_INET);
  }
  run.flow->deliver(batch);
  // The fake engine pulls the packets through the bridge's read callback, and this waits until all
  // three have arrived.
  auto read = run.engine.packets_read.wait_for_count(3);
  ASSERT_EQ(read.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(read[i], batch.packets[i]);
  // A packet filled with 0x60 starts with the IPv6 version, so it reaches the flow as AF_INET6.
  EXPECT_EQ(run.engine.write(ne::Packet(40, 0x60)), 40);
  ASSERT_EQ(run.flow->written().size(), 1u);
  EXPECT_EQ(run.flow->written()[0].family, AF_INET6);

  run.stop();
  auto statuses = run.until(S::kDisconnected);
  EXPECT_FALSE(statuses.back().error);
  EXPECT_EQ(run.exit_code(), 0);
  EXPECT_TRUE(called(run.engine, "shutdown"));
  EXPECT_TRUE(called(run.engine, "ended"));  // its reader left the blocked read
  EXPECT_FALSE(run.engine.reader_error());
  EXPECT_FALSE(run.provider->engine_running());
  // The stop undoes the applied settings exactly once.
  EXPECT_EQ(run.applier->undone.items().size(), 1u);
}

TEST(Provider, ASecondStartWithoutOptionsUsesTheKeptOnesAndStoresNothing) {
  testing::ScratchDir dir;
  {
    ProviderRun first(testing::test_settings(dir.path()));
    first.start(kOptions);
    ASSERT_EQ(first.until(S::kConnected).back().status, S::kConnected);
    first.stop();
    first.until(S::kDisconnected);
  }
  // This is the same defaults file the options store writes, so its inode shows whether the second
  // start wrote it again.
  const auto defaults_file =
      StoreLocations::in(dir.path()).defaults_directory / (std::string(kProviderBundleIdentifier) + ".json");
  struct stat before {};
  ASSERT_EQ(::stat(defaults_file.c_str(), &before), 0);

  ProviderRun second(testing::test_settings(dir.path()));
  second.start(std::nullopt);
  ASSERT_EQ(second.until(S::kConnected).back().status, S::kConnected);
  auto launch = second.engine.launched();
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->arguments.auth, "node-auth-7d1c");
  EXPECT_EQ(launch->arguments, read_engine_arguments(kOptions, std::nullopt));
  struct stat after {};
  ASSERT_EQ(::stat(defaults_file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // written by atomic replacement: the same file means untouched
}

// A run a user started through the set-uid bit: the kept options are whoever started the
// last tunnel's, so they are neither used nor replaced.
TEST(Provider, AUserStartedRunNeitherTakesNorKeepsOptions) {
  testing::ScratchDir dir;
  {
    ProviderRun root_run(testing::test_settings(dir.path()));
    root_run.start(kOptions);
    ASSERT_EQ(root_run.until(S::kConnected).back().status, S::kConnected);
    root_run.stop();
    root_run.until(S::kDisconnected);
  }
  const auto defaults_file =
      StoreLocations::in(dir.path()).defaults_directory / (std::string(kProviderBundleIdentifier) + ".json");
  struct stat before {};
  ASSERT_EQ(::stat(defaults_file.c_str(), &before), 0);

  auto user_settings = testing::test_settings(dir.path());
  // keep_options off stands for a run a user started: kept options are neither read nor replaced.
  user_settings.keep_options = false;
  {
    ProviderRun without(user_settings);
    without.start(std::nullopt);
    auto statuses = without.until(S::kDisconnected);
    ASSERT_TRUE(statuses.back().error);
    // With nothing passed and keeping off, the options kept by the earlier run are ignored, and
    // the start fails with -1 as if none were kept.
    EXPECT_EQ(statuses.back().error->code, -1) << statuses.back().error->description;
    EXPECT_TRUE(engine_calls(without.engine).empty());
  }
  ne::TunnelOptions other = kOptions;
  // A different auth, so the start runs with these options while the inode check below shows they
  // were not stored.
  other["auth"] = std::string("someone-else");
  {
    ProviderRun with(user_settings);
    with.start(other);
    ASSERT_EQ(with.until(S::kConnected).back().status, S::kConnected);
    with.stop();
    with.until(S::kDisconnected);
  }
  struct stat after {};
  ASSERT_EQ(::stat(defaults_file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the kept options were replaced";
}

// Started by a user, the engine would listen as root on the ports that user names: a port
// below 1024 fails the start before anything runs; 0 (no proxy) and 1024 up are fine.
TEST(Provider, AUserStartedRunRefusesAProxyPortBelow1024) {
  struct Case {
    const char* key;
    std::int64_t port;
    bool refused;
  } cases[] = {
      {"http_proxy_port", 80, true},   {"socks_proxy_port", 22, true}, {"socks_proxy_port", 1023, true},
      {"http_proxy_port", 1, true},    {"http_proxy_port", 0, false},  {"socks_proxy_port", 1024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.port));
    testing::ScratchDir dir;
    oslog::CaptureSink log;
    auto settings = testing::test_settings(dir.path());
    // With privileged_proxy_ports off, a proxy port below 1024 must be refused.
    settings.privileged_proxy_ports = false;
    ne::TunnelOptions options = kOptions;
    options[c.key] = c.port;
    ProviderRun run(settings);
    run.start(options);
    if (!c.refused) {
      ASSERT_EQ(run.until(S::kConnected).back().status, S::kConnected);
      run.stop();
      run.until(S::kDisconnected);
      continue;
    }
    auto statuses = run.until(S::kDisconnected);
    ASSERT_TRUE(statuses.back().error);
    // The text names the option key and the port, for example "http_proxy_port 80 refused: …".
    const std::string said = std::string(c.key) + " " + std::to_string(c.port) +
                             " refused: ports below 1024 are the system's; choose one from 1024 to 65535";
    EXPECT_EQ(*statuses.back().error, (ne::ProviderError{"com.dorvex.vpn1.Tunnel", kProxyPortRefused, said}));
    EXPECT_TRUE(has_line(log, "tunnel not started: " + said)) << ::testing::PrintToString(provider_lines(log));
    EXPECT_TRUE(engine_calls(run.engine).empty());
    // Neither the engine nor the settings applier were reached.
    EXPECT_TRUE(run.applier->applied.items().empty());
  }
}

// Each direct entry becomes a rule that root adds: a start with more entries than the bound
// fails with the count before the engine or the settings see them. Empty pieces are no entries.
TEST(Provider, AStartWithMoreDirectEntriesThanTheBoundIsRefused) {
  auto entries = [](std::size_t n, const std::string& between) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
      text += (i == 0 ? "" : between) + "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24";
    }
    return text;
  };
  struct Case {
    std::string name;
    std::string direct;
    std::size_t refused_count;  // 0: started
  } cases[] = {
      {"at the bound", entries(kMaxDirectIpCidrs, ", ,"), 0},
      {"one over", entries(kMaxDirectIpCidrs + 1, ","), kMaxDirectIpCidrs + 1},
      {"far over", entries(60'000, ","), 60'000},
  };
  // The ", ," separator in the at-the-bound case leaves empty pieces between commas; they are not
  // counted, so that case still starts the tunnel.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir dir;
    oslog::CaptureSink log;
    ne::TunnelOptions options = kOptions;
    options["direct_ip_cidrs"] = c.direct;
    ProviderRun run(testing::test_settings(dir.path()));
    run.start(options);
    if (c.refused_count == 0) {
      ASSERT_EQ(run.until(S::kConnected).back().status, S::kConnected);
      const auto applied = run.applier->applied.items();
      ASSERT_EQ(applied.size(), 1u);
      // Each direct entry becomes one IPv4 excluded route.
      EXPECT_EQ(applied[0].ipv4_settings->excluded_routes.size(), kMaxDirectIpCidrs);
      run.stop();
      run.until(S::kDisconnected);
      continue;
    }
    auto statuses = run.until(S::kDisconnected);
    ASSERT_TRUE(statuses.back().error);
    // The text gives the counted entries, so 60000 in the far-over case.
    const std::string said = "direct_ip_cidrs refused: " + std::to_string(c.refused_count) +
                             " entries, more than the 4096 that the tunnel routes outside itself";
    EXPECT_EQ(*statuses.back().error, (ne::ProviderError{"com.dorvex.vpn1.Tunnel", kDirectRangesRefused, said}));
    EXPECT_TRUE(has_line(log, "tunnel not started: " + said));
    EXPECT_EQ(run.exit_code(), 1);
    EXPECT_TRUE(engine_calls(run.engine).empty());
    EXPECT_TRUE(run.applier->applied.items().empty());
  }
}

TEST(Provider, AnEngineThatNeverCallsBackFailsTheStartAfterTheWaitAndIsStopped) {
  testing::ScratchDir dir;
  oslog::CaptureSink log;
  ProviderSettings settings = testing::test_settings(dir.path());
  // A short wait keeps the test quick while the engine never becomes ready.
  settings.ready_timeout = 300ms;
  ProviderRun run(settings, FakeEngine::Behaviour::kNeverReady);
  run.start(kOptions);
  auto statuses = run.until(S::kDisconnected);
  ASSERT_TRUE(statuses.back().error);
  EXPECT_EQ(*statuses.back().error, (ne::ProviderError{"com.dorvex.vpn1.Tunnel", -2, "VPN connection timed out"}));
  // The log gives the wait in seconds, so 300ms appears as 0.3s.
  EXPECT_TRUE(has_line(log, "brimlet start timed out (0.3s)")) << ::testing::PrintToString(provider_lines(log));
  EXPECT_EQ(run.exit_code(), 1);
  // The engine that was never ready is still ended after the timeout.
  EXPECT_TRUE(called(run.engine, "ended"));
  EXPECT_TRUE(run.applier->applied.items().empty());
  EXPECT_FALSE(run.provider->engine_running());
}

TEST(Provider, AnEngineThatEndsBeforeItIsReadyFailsTheStartAtOnce) {
  testing::ScratchDir dir;
  oslog::CaptureSink log;
  ProviderSettings settings = testing::test_settings(dir.path());
  // An hour-long wait means that a failure arriving only by timeout would break the ten-second
  // check below.
  settings.ready_timeout = 1h;
  ProviderRun run(settings, FakeEngine::Behaviour::kFailStart);
  const auto began = std::chrono::steady_clock::now();
  // Empty options are enough here because the fake engine's kFailStart behaviour gives the
  // failure.
  run.start(ne::TunnelOptions{});
  auto statuses = run.until(S::kDisconnected);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  ASSERT_TRUE(statuses.back().error);
  // The engine's own reason, not a timeout that never happened.
  EXPECT_EQ(*statuses.back().error, (ne::ProviderError{"com.dorvex.vpn1.Tunnel", -3, "invalid IP address syntax"}));
  EXPECT_TRUE(has_line(log, "brimlet ended before it was ready: invalid IP address syntax"))
      << ::testing::PrintToString(provider_lines(log));
  // The immediate failure is not followed by a timeout line as well.
  EXPECT_FALSE(has_line(log, "brimlet start timed out (3600s)"));
}

TEST(Provider, AnEngineThatEndsWhileTheTunnelIsUpStopsItWithItsErrorAndUndoesTheSettings) {
  struct Case {
    const char* why;  // the engine's error; empty: it ended without one
    ne::ProviderError error;
    const char* line;
  } cases[] = {
      {"tunnel client gave up", {"com.dorvex.vpn1.Tunnel", -3, "tunnel client gave up"},
       "brimlet ended while the tunnel is up: tunnel client gave up; stopping the tunnel"},
      {"", {"com.dorvex.vpn1.Tunnel", -3, "The tunnel engine stopped"},
       "brimlet ended while the tunnel is up; stopping the tunnel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    testing::ScratchDir dir;
    oslog::CaptureSink log;
    ProviderRun run(testing::test_settings(dir.path()));
    run.start(kOptions);
    ASSERT_EQ(run.until(S::kConnected).back().status, S::kConnected);
    // No packet comes after: the engine's end is noticed on a quiet machine too.
    run.engine.end(c.why);
    auto statuses = run.until(S::kDisconnected);
    ASSERT_EQ(statuses.back().status, S::kDisconnected) << "waited for Disconnected after the engine ended";
    ASSERT_TRUE(statuses.back().error);
    // The error code is -3 with the engine's reason, or a fixed text when the engine ended without
    // one.
    EXPECT_EQ(*statuses.back().error, c.error);
    EXPECT_TRUE(has_line(log, c.line)) << ::testing::PrintToString(provider_lines(log));
    // The settings that were applied are undone when the engine's end stops the tunnel.
    EXPECT_FALSE(run.applier->undone.items().empty());
    EXPECT_FALSE(run.provider->engine_running());
  }
}

TEST(Provider, AStopBeforeTheEnginesStartRegisteredStillEndsIt) {
  testing::ScratchDir dir;
  ProviderRun run(testing::test_settings(dir.path()), FakeEngine::Behaviour::kNeverReady);
  // The fake refuses its first two shutdown calls, as an engine whose start has not yet registered
  // would; the stop must still reach a shutdown that takes.
  run.engine.refused_shutdowns = 2;
  run.start(kOptions);
  // Waits for the engine's start call, so the stop arrives after the start but before the engine
  // is ready.
  run.engine.calls.wait([](const auto& v) { return std::find(v.begin(), v.end(), "start") != v.end(); });
  run.stop();
  auto statuses = run.until(S::kDisconnected);
  // A stop the host asked for ends the tunnel without an error, even before readiness.
  EXPECT_FALSE(statuses.back().error);
  EXPECT_TRUE(called(run.engine, "shutdown refused"));
  EXPECT_TRUE(called(run.engine, "shutdown"));
  EXPECT_TRUE(called(run.engine, "ended"));
}

TEST(Provider, SettingsThePlatformRefusesFailTheStartWithItsError) {
  testing::ScratchDir dir;
  oslog::CaptureSink log;
  ProviderRun run(testing::test_settings(dir.path()));
  // The applier's own error is expected back unchanged as the start's error.
  const ne::ProviderError refused = ne::settings_error(ne::kNetworkSettingsInvalid, "invalid settings");
  run.applier->fail_with = refused;
  run.start(kOptions);
  auto statuses = run.until(S::kDisconnected);
  ASSERT_TRUE(statuses.back().error);
  EXPECT_EQ(*statuses.back().error, refused);
  EXPECT_TRUE(has_line(log, "failed to set tunnel settings: invalid settings"));
  EXPECT_FALSE(has_line(log, "tunnel settings applied, tunnel ready"));
  // When the settings fail, the engine that was already started is ended.
  EXPECT_TRUE(called(run.engine, "ended"));
}

TEST(Provider, HostMessagesSwitchTheEngineAndTheClusterFlagIsKeptForTheNextStart) {
  testing::ScratchDir dir;
  {
    oslog::CaptureSink log;
    ProviderRun run(testing::test_settings(dir.path()));
    ne::TunnelOptions options = kOptions;
    // Without cluster_enabled in the options, the flag for the next start comes from the app
    // group.
    options.erase("cluster_enabled");
    run.start(options);
    ASSERT_EQ(run.until(S::kConnected).back().status, S::kConnected);
    run.engine.calls.clear();
    struct Case {
      const char* text;
      std::vector<std::string> calls;
      const char* line;
    };
    // Only a lowercase "true" counts as true, so "TRUE" switches the engine to false. "bogus"
    // makes no engine call but is still answered.
    const Case cases[] = {
        {"setFastestMode:true", {"fastest true"}, "received setFastestMode IPC: true"},
        {"setFastestMode:TRUE", {"fastest false"}, "received setFastestMode IPC: false"},
        {"setClusterEnabled:true", {"cluster true"}, "received setClusterEnabled IPC: true"},
        {"setClusterEnabled:false", {"cluster false"}, "received setClusterEnabled IPC: false"},
        {"bogus", {}, nullptr},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text);
      run.engine.calls.clear();
      auto reply = run.message(c.text);
      ASSERT_TRUE(reply);
      EXPECT_EQ(*reply, std::nullopt);  // answered, with no bytes
      EXPECT_EQ(engine_calls(run.engine), c.calls);
      if (c.line) {
        EXPECT_TRUE(has_line(log, c.line));
      }
    }
    // The last cluster message, false, is what the app group keeps.
    EXPECT_EQ(OptionsStore(StoreLocations::in(dir.path())).kept_cluster_flag(), false);
  }
  ProviderRun next(testing::test_settings(dir.path()));
  next.start(std::nullopt);  // the kept options hold no cluster flag: the app group's counts
  ASSERT_EQ(next.until(S::kConnected).back().status, S::kConnected);
  EXPECT_FALSE(next.engine.launched()->arguments.cluster_enabled);
  // The second call is the cluster flag, after the connected callback, as in the launch order of a
  // first start.
  EXPECT_EQ(engine_calls(next.engine)[1], "cluster false");
}

}  // namespace
}  // namespace vorn::tunnel_provider
