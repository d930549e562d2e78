// Every wait on a notifier registers before it checks what it waits for: a wake-up that
// comes from another thread between the check and the wait must still end the wait. Many
// rounds each, every round bounded.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "brimlet/brimlet.h"
#include "brimlet/proxy/hysteria/client_state.h"
#include "fastest_mode.h"
#include "shared_state.h"
#include "simple_vorn_quic_client.h"
#include "support/tunnel_fixture.h"
#include "vorn/async/time.h"

namespace brimlet::hysteria {
namespace {

using namespace testing;

// Runs `wait` while another thread makes its condition true after a random moment; true when
// every round ended within its bound.
template <class Reset, class Wait, class Raise>
bool rounds(int n, Reset reset, Wait wait, Raise raise) {
  std::mt19937 rng(5);
  for (int i = 0; i < n; ++i) {
    reset();
    const auto delay = std::chrono::microseconds(rng() % 300);
    std::thread raiser([&] {
      std::this_thread::sleep_for(delay);
      raise();
    });
    const bool ended = run([](Wait& wait) -> asio::awaitable<bool> {
      // A lost wake-up waits forever: any bound shows it, and a roomy one is never crossed
      // by a raiser thread that a loaded machine starts late.
      auto waited = co_await vorn::async::timeout(20s, wait());
      co_return waited.has_value();
    }(wait));
    raiser.join();
    if (!ended) {
      ADD_FAILURE() << "round " << i << " lost its wake-up";
      return false;
    }
  }
  return true;
}

TEST(NotifyStress, NodesLoaded) {
  std::vector<vorn::VpnNode> list = {node_record("a", "10.0.0.1", 1)};
  EXPECT_TRUE(rounds(
      200, [] { global_atomics::replace_vpn_nodes({}); }, [] { return fastest_mode::wait_for_online_nodes(); },
      [&] {
        global_atomics::replace_vpn_nodes(list);
        global_atomics::notify_nodes_loaded();
      }));
}

TEST(NotifyStress, FastestModeEnabled) {
  EXPECT_TRUE(rounds(
      200, [] { global_atomics::set_fastest_mode(false); },
      [] { return fastest_mode::wait_for_fastest_mode_enabled(); }, [] { brimlet_set_fastest_mode(true); }));
  global_atomics::set_fastest_mode(false);
}

// A request made while the link is still connecting waits for it, and is answered as soon as
// it is up, in every round.
TEST(NotifyStress, ApiConnectionReady) {
  LogCapture log;
  auto dns = start_dns();
  auto api = start_api();
  TunnelClientSettings s = test_settings();
  s.dns_resolver = SocketAddr(asio::ip::make_address(dns->address()), dns->port());
  // A lost wake-up shows as a request that runs into this limit; the connect on a loaded
  // machine stays far inside half of it.
  s.api_request_timeout = 20s;
  const std::string address = "127.0.0.1:" + std::to_string(api->port());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    run([](std::string address, TunnelClientSettings s) -> asio::awaitable<void> {
      Lifetime lifetime(co_await asio::this_coro::executor);
      auto [tx, rx] = vorn::async::unbounded_channel<ReconnectRequest>();
      install_api_reconnect_sender(std::move(tx));
      auto link = std::make_shared<SimpleVornQuicClient>(address, "D", std::move(rx), s, lifetime);
      lifetime.spawn(link->run_connection_loop(), "api-loop");
      const auto start = std::chrono::steady_clock::now();
      auto reply = co_await link->send_request(link->request_vpn_nodes());
      EXPECT_TRUE(reply.has_value());
      EXPECT_LT(std::chrono::steady_clock::now() - start, s.api_request_timeout / 2);
      co_await lifetime.stop();
    }(address, s));
  }
}

}  // namespace
}  // namespace brimlet::hysteria
