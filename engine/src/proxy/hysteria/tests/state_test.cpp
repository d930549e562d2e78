// The client's process-wide state: what its setters and notifiers do before anything is
// built, and what a client's construction stores.
#include <gtest/gtest.h>

#include "brimlet/proxy/hysteria/client_state.h"
#include "shared_state.h"
#include "support/tunnel_fixture.h"
#include "vorn/async/time.h"

namespace brimlet::hysteria {
namespace {

using namespace testing;

TEST(ClientState, TriggersBeforeAnyClientDoNothing) {
  trigger_reconnect();
  trigger_reconnect_reset_backoff();
  simple_vorn_quic_client::api_trigger_reconnect();
  // Nobody asked for the notifier yet: raising it creates nothing.
  global_atomics::notify_nodes_loaded();
  global_atomics::notify_first_probe_done();
  SUCCEED();
}

TEST(ClientState, ProbeResultsInsertAndReplace) {
  global_atomics::set_probe_results({});
  EXPECT_FALSE(global_atomics::get_node_probe_ms("a").has_value());
  global_atomics::set_probe_results({{"a", 12.5}, {"b", -1.0}});
  global_atomics::set_probe_results({{"a", 30.0}});
  EXPECT_EQ(global_atomics::get_node_probe_ms("a"), 30.0);
  EXPECT_EQ(global_atomics::get_node_probe_ms("b"), -1.0);
}

TEST(ClientState, ConstructionStoresTheRates) {
  struct Case {
    std::int64_t cc_rx, cc_tx;
    std::uint64_t upload;
  };
  for (const Case c : {Case{-5, -1, 0}, Case{1'000, 2'000, 2'000}}) {
    run([](Case c) -> asio::awaitable<void> {
      TunnelSettings t;
      t.server = "127.0.0.1";
      t.port = 1;
      t.cc_rx = c.cc_rx;
      t.cc_tx = c.cc_tx;
      (void)co_await make_client(t);
      EXPECT_EQ(global_atomics::get_cc_rx_rate(), c.cc_rx);
      EXPECT_EQ(global_atomics::get_brutal_upload_rate()->load(), c.upload);
    }(c));
  }
}

// The first-probe notifier keeps one wake-up for a waiter that comes later, once it exists.
TEST(ClientState, FirstProbeDoneKeepsOneWakeUp) {
  run([]() -> asio::awaitable<void> {
    vorn::async::Notify& n = global_atomics::get_first_probe_done_notify();
    global_atomics::notify_first_probe_done();
    auto woke = co_await vorn::async::timeout(1s, n.wait());
    EXPECT_TRUE(woke.has_value());
    auto again = co_await vorn::async::timeout(50ms, n.wait());
    EXPECT_FALSE(again.has_value());
  }());
}

TEST(ClientState, SwitchPendingIsTakenOnce) {
  global_atomics::set_fastest_switch_pending();
  EXPECT_TRUE(global_atomics::take_fastest_switch_pending());
  EXPECT_FALSE(global_atomics::take_fastest_switch_pending());
}

}  // namespace
}  // namespace brimlet::hysteria
