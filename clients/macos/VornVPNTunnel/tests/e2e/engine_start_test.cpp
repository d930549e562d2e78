// The provider with the real engine and tunnel client, in this process, against a test node
// on loopback: readiness, a black-holed node, a start the engine refuses, and a stop that
// ends the engine and its packet reader.
#include <gtest/gtest.h>

#include "brimlet/proxy/hysteria/install_tunnel_client.h"
#include "support/provider_harness.h"
#include "vorn/oslog/oslog.h"
#include "vorn/peers/node_server.h"
#include "vorn/peers/test_pki.h"
#include "vorn/tunnel_provider/provider_log.h"

namespace vorn::tunnel_provider {
namespace {

using namespace std::chrono_literals;
using testing::ProviderRun;
using S = ne::TunnelStatus;

constexpr const char* kAuth = "node-auth-e2e-41f0";

class RealEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    oslog::configure({.syslog = false});
    brimlet::hysteria::TunnelClientSettings s;
    auto verifier = brimlet::hysteria::NodeCertificateVerifier::with_roots(peers::TestPki::process_pki().ca_pem());
    ASSERT_TRUE(verifier) << verifier.error();
    s.verifier = *verifier;
    // The node answers on the passing path, which may be slow on a loaded machine; a node that
    // does not answer is black-holed on purpose and the provider's own wait runs out.
    s.handshake_timeout = 10s;
    s.auth_timeout = 10s;
    s.backoff_unit = 50ms;
    brimlet::hysteria::install_tunnel_client(s);

    peers::NodeOptions o;
    o.quic.address = "127.0.0.12";
    o.quic.cert_file = peers::TestPki::process_certs().good.cert_file;
    o.quic.key_file = peers::TestPki::process_certs().good.key_file;
    o.auth = kAuth;
    node_ = std::make_unique<peers::NodeServer>(o);
    ASSERT_TRUE(node_->start());
  }

  ne::TunnelOptions options() const {
    return {{"server_ip", std::string("127.0.0.12")},
            {"server_port", std::int64_t{node_->port()}},
            {"auth", std::string(kAuth)},
            {"cc_rx", std::int64_t{12'500'000}},
            {"cc_tx", std::int64_t{12'500'000}},
            {"device_id", std::string("DEV-E2E")},
            {"remote_dns_servers", std::string("127.0.0.53")},
            {"mode", std::string("global")},
            {"log_level", std::string("debug")}};
  }

  bool logged(const std::string& text) const {
    for (const auto& e : log_.entries()) {
      if (e.text == text) return true;
    }
    return false;
  }

  testing::ScratchDir dir_;
  oslog::CaptureSink log_;
  std::unique_ptr<peers::NodeServer> node_;
  BrimletEngine engine_;
};

TEST_F(RealEngine, BecomesReadyAndAStopEndsTheEngineAndItsLink) {
  ProviderRun run(testing::test_settings(dir_.path()), engine_);
  run.start(options());
  ASSERT_EQ(run.until(S::kConnected).back().status, S::kConnected) << ::testing::PrintToString(log_.texts());
  EXPECT_EQ(run.applier->applied.items().size(), 1u);
  EXPECT_EQ(node_->open_connections(), 1u);
  ASSERT_FALSE(node_->auths().empty());
  EXPECT_EQ(node_->auths()[0].cc_rx, "12500000");

  run.stop();
  EXPECT_FALSE(run.until(S::kDisconnected).back().error);
  EXPECT_EQ(run.exit_code(), 0);
  EXPECT_FALSE(run.provider->engine_running());
  EXPECT_TRUE(logged("[Brimlet] 所有服务已退出") || log_.contains("所有服务已退出"));
  EXPECT_TRUE(node_->wait_for_no_connection(20s)) << "waited for the node to hear the close (before its idle timeout)";
  for (const auto& e : log_.entries()) EXPECT_EQ(e.text.find(kAuth), std::string::npos) << e.text;
}

TEST_F(RealEngine, ABlackHoledNodeFailsTheStartWithMinusTwoAndTheEngineIsEnded) {
  node_->set_black_hole(true);
  ProviderSettings settings = testing::test_settings(dir_.path());
  settings.ready_timeout = 1s;
  ProviderRun run(settings, engine_);
  run.start(options());
  auto statuses = run.until(S::kDisconnected);
  ASSERT_TRUE(statuses.back().error);
  EXPECT_EQ(*statuses.back().error, (ne::ProviderError{"com.dorvex.vpn1.Tunnel", -2, "VPN connection timed out"}));
  EXPECT_TRUE(logged("brimlet start timed out (1s)"));
  EXPECT_EQ(run.exit_code(), 1);
  EXPECT_FALSE(run.provider->engine_running());
  EXPECT_TRUE(run.applier->applied.items().empty());
}

// Empty options give the engine no node address: its start fails, and so does the tunnel's,
// with the engine's reason and without waiting for the ready callback.
TEST_F(RealEngine, EmptyOptionsFailTheStartAtOnce) {
  ProviderSettings settings = testing::test_settings(dir_.path());
  settings.ready_timeout = 1h;
  ProviderRun run(settings, engine_);
  run.start(ne::TunnelOptions{});
  auto statuses = run.until(S::kDisconnected);
  ASSERT_TRUE(statuses.back().error);
  // The engine's own reason reaches the host.
  EXPECT_EQ(statuses.back().error->code, -3);
  EXPECT_NE(statuses.back().error->description.find("invalid IP address syntax"), std::string::npos)
      << statuses.back().error->to_string();
  EXPECT_TRUE(log_.contains("brimlet ended before it was ready: " + statuses.back().error->description));
  EXPECT_TRUE(logged("brimlet_start params: server=:0, mode=smart, http_proxy=0, socks_proxy=0, direct_cidrs=, "
                     "fastest_mode=false, cluster=true"));
  EXPECT_EQ(run.exit_code(), 1);
}

}  // namespace
}  // namespace vorn::tunnel_provider
