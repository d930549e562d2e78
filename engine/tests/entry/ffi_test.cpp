#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "brimlet/brimlet.h"
#include "brimlet/config/asset_location.h"
#include "brimlet/engine.h"
#include "brimlet/logger.h"
#include "brimlet/proxy/hysteria/client_state.h"
#include "brimlet/runtime.h"
#include "entry/engine_doubles.h"
#include "vorn/async/runtime.h"

namespace brimlet {
namespace {

using namespace brimlet::testing;
namespace atomics = hysteria::global_atomics;

int32_t start_with(const char* server_ip, const char* dns, const char* mode, const char* level,
                   const char* asset_dir, int64_t cc_rx, int64_t cc_tx, bool fastest) {
  return brimlet_start(9, &idle_read, nullptr, &accept_write, nullptr, -1, server_ip, 443, nullptr,
                       cc_rx, cc_tx, nullptr, nullptr, dns, mode, level, 0, 0, asset_dir, nullptr,
                       fastest);
}

// Absent and broken texts take their defaults; a start that cannot be made returns 1 and
// says why; lines before the first start's logger are not written.
TEST(CInterface, StartWithAbsentInvalidAndOutOfRangeArguments) {
  vorn::oslog::configure({.syslog = false});
  vorn::oslog::CaptureSink log;
  const char* not_utf8 = "\xC3\x28";

  // Every text absent: the node address is empty.
  EXPECT_EQ(start_with(nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, true), 1);
  EXPECT_TRUE(atomics::fastest_mode());
  EXPECT_EQ(asset_location(), "");
  EXPECT_FALSE(log.contains("brimlet_start:"));  // before the logger
  EXPECT_TRUE(log.contains("[INFO] brimlet::start failed: 服务器IP解析失败: invalid IP address syntax"));

  // Mode and level not UTF-8: "smart" and info; the GEOIP file is looked for beside the
  // process, where there is none. The rates are stored before that.
  log.clear();
  EXPECT_EQ(start_with("203.0.113.7", "", not_utf8, not_utf8, nullptr, -5, -1, false), 1);
  EXPECT_FALSE(atomics::fastest_mode());
  EXPECT_EQ(atomics::get_cc_rx_rate(), -5);
  EXPECT_EQ(atomics::get_brutal_upload_rate()->load(), 0u);
  EXPECT_TRUE(log.contains("[INFO] fastest mode: disabled"));
  EXPECT_TRUE(log.contains("[INFO] brimlet_start: rt_id=9, server=203.0.113.7:443, mode=smart, "
                           "log=info, http_port=0, socks_port=0"));
  EXPECT_TRUE(log.contains("[INFO] [出站管理器] 创建 Hysteria 处理器: 服务器=203.0.113.7:443, "
                           "cc_rx=-5, cc_tx=-1, 设备ID=, API域名="));
  EXPECT_TRUE(log.contains("[WARN] 加载 MMDB 失败 geo.mmdb: "));
  EXPECT_TRUE(log.contains("[INFO] brimlet::start failed: 无法加载 MMDB 文件: geo.mmdb"));

  // Without packet callbacks there is no TUN inbound to run.
  log.clear();
  EXPECT_EQ(brimlet_start(9, nullptr, nullptr, nullptr, nullptr, 1400, "203.0.113.7", 443, nullptr,
                          0, 0, nullptr, nullptr, nullptr, "global", nullptr, 0, 0, nullptr, nullptr,
                          false),
            1);
  EXPECT_TRUE(log.contains(
      "[INFO] brimlet::start failed: invalid [tun] inbound settings: missing packet callbacks"));

  // DNS text of only separators, and a server that is a name.
  struct Case {
    const char* dns;
    const char* error;
  } cases[] = {{" , ,", "no dns servers"}, {"1.1.1.1, dns.example", "invalid IP address syntax"}};
  for (const Case& c : cases) {
    log.clear();
    EXPECT_EQ(start_with("203.0.113.7", c.dns, "global", "info", "/later", 0, 0, false), 1);
    EXPECT_TRUE(log.contains(std::string("[INFO] brimlet::start failed: ") + c.error)) << c.dns;
    EXPECT_EQ(asset_location(), "");  // the first start's
  }
}

// Waits on the engine's runtime for a notifier, registered before the setter is called.
class NotifyWaiter {
 public:
  explicit NotifyWaiter(vorn::async::Notify& notify)
      : thread_([this, &notify] {
          vorn::async::CurrentThreadRuntime rt;
          rt.block_on(wait(&notify, &registered_));
          woken_ = true;
        }) {
    // The waiter's thread uses this object: without its registration there is nothing to
    // do but end the test program, saying so.
    if (!vorn::bounded_wait::ready_within(registered_.get_future(), "the waiter to register")) std::abort();
  }
  ~NotifyWaiter() {
    if (thread_.joinable()) thread_.join();
  }
  // True once the wait ended (within a generous bound).
  bool woken() {
    for (int i = 0; i < 6000 && !woken_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return woken_;
  }

 private:
  static asio::awaitable<void> wait(vorn::async::Notify* notify, std::promise<void>* registered) {
    auto notified = notify->notified();
    registered->set_value();
    co_await notified.wait();
  }
  std::promise<void> registered_;
  std::atomic<bool> woken_{false};
  std::thread thread_;
};

TEST(CInterface, SettersReachTheTunnelClientState) {
  vorn::oslog::configure({.syslog = false});
  vorn::oslog::CaptureSink log;

  // Before any client exists the reconnect requests go nowhere, and nothing is logged.
  brimlet_set_cluster_enabled(false);
  brimlet_notify_network_change();
  EXPECT_FALSE(atomics::cluster_enabled());
  EXPECT_TRUE(log.entries().empty());

  ASSERT_TRUE(setup_logger(vorn::log::LevelFilter::kInfo));
  auto [tunnel_tx, tunnel_rx] = vorn::async::unbounded_channel<hysteria::ReconnectRequest>();
  auto [api_tx, api_rx] = vorn::async::unbounded_channel<hysteria::ReconnectRequest>();
  hysteria::install_tunnel_reconnect_sender(tunnel_tx);
  hysteria::install_api_reconnect_sender(api_tx);

  brimlet_set_cluster_enabled(true);
  EXPECT_TRUE(atomics::cluster_enabled());
  EXPECT_EQ(tunnel_rx.try_recv().value(), hysteria::kReconnectResetBackoff);

  {
    NotifyWaiter network(atomics::get_network_change_notify());
    brimlet_notify_network_change();
    EXPECT_TRUE(network.woken());
  }
  EXPECT_EQ(tunnel_rx.try_recv().value(), hysteria::kReconnectResetBackoff);
  EXPECT_EQ(api_rx.try_recv().value(), hysteria::kReconnectResetBackoff);
  EXPECT_FALSE(tunnel_rx.try_recv());

  {
    NotifyWaiter enable(atomics::get_fastest_mode_enable_notify());
    brimlet_set_fastest_mode(true);
    EXPECT_TRUE(enable.woken());
  }
  EXPECT_TRUE(atomics::fastest_mode());
  // Switching it off forgets the target it had picked.
  auto holder = std::make_shared<int>(0);
  atomics::set_fastest_mode_target(std::shared_ptr<const hysteria::ClusterPeer>(
      holder, reinterpret_cast<const hysteria::ClusterPeer*>(holder.get())));
  ASSERT_TRUE(atomics::get_fastest_mode_target());
  brimlet_set_fastest_mode(false);
  EXPECT_FALSE(atomics::fastest_mode());
  EXPECT_FALSE(atomics::get_fastest_mode_target());

  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "[INFO] [FFI] brimlet_set_cluster_enabled: true",
                             "[INFO] [FFI] brimlet_notify_network_change: 网络切换 → 重连 + 重测速",
                             "[INFO] [FFI] brimlet_set_fastest_mode: true",
                             "[INFO] [FFI] brimlet_set_fastest_mode: false",
                         }));
}

TEST(CInterface, ConnectedCallbackCanBeClearedWithNull) {
  brimlet_set_connected_callback(&ReadyProbe::on_ready);
  EXPECT_TRUE(engine::fire_connected_callback());
  brimlet_set_connected_callback(nullptr);
  EXPECT_FALSE(engine::fire_connected_callback());
  EXPECT_EQ(ReadyProbe::calls(), 1);
}

}  // namespace
}  // namespace brimlet
