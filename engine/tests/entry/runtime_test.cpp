#include "brimlet/runtime.h"

#include <gtest/gtest.h>

#include "brimlet/brimlet.h"
#include "brimlet/config/asset_location.h"
#include "brimlet/proxy/hysteria/client_state.h"
#include "entry/engine_doubles.h"
#include "entry/servers.h"

namespace brimlet {
namespace {

using namespace brimlet::testing;

std::size_t count_containing(const vorn::oslog::CaptureSink& log, const std::string& part) {
  std::size_t n = 0;
  for (const std::string& t : log.texts()) n += t.find(part) != std::string::npos;
  return n;
}

std::size_t position_of(const vorn::oslog::CaptureSink& log, const std::string& part) {
  auto texts = log.texts();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i].find(part) != std::string::npos) return i;
  }
  return std::string::npos;
}

// A provider's start through the C interface: the real TUN inbound on idle packet
// callbacks, both local proxies, direct routing for loopback, and a tunnel client that
// connects at once. Stopped, and started again in the same process.
TEST(RuntimeStart, ServesUntilStoppedAndStartsAgain) {
  vorn::oslog::configure({.syslog = false});
  vorn::oslog::CaptureSink log;
  auto client = std::make_shared<FakeTunnelClient>(FakeTunnelClient::Connect::kFire);
  hysteria::set_tunnel_client_factory(
      [client](const TunnelSettings& s, const asio::ip::address&, const asio::any_io_executor&)
          -> vorn::Result<std::shared_ptr<hysteria::TunnelClient>, std::string> {
        EXPECT_EQ(s.auth, "auth-text");
        client->gate->open();
        return std::shared_ptr<hysteria::TunnelClient>(client);
      });
  brimlet_set_connected_callback(&ReadyProbe::on_ready);
  const std::string body = random_body(200 * 1024);
  HttpOrigin origin(body);
  int provider = 0;

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    client->gate = std::make_shared<Gate>();
    const std::uint16_t http = free_port();
    const std::uint16_t socks = free_port();
    const std::string assets = "/assets-" + std::to_string(round);
    EngineThread engine([&] {
      return brimlet_start(7, &idle_read, &provider, &accept_write, &provider, 1400, "203.0.113.7",
                           443, "auth-text", 37'500'000, -1, "DEV", ":443", "127.0.0.53",
                           "global", "debug", http, socks, assets.c_str(), "127.0.0.0/8", false);
    });
    ASSERT_TRUE(ReadyProbe::wait_calls(round));
    EXPECT_TRUE(client->activated);
    EXPECT_EQ(client->servers_, std::vector<SocketAddr>{SocketAddr(asio::ip::make_address("203.0.113.7"), 443)});
    EXPECT_EQ(asset_location(), "/assets-1");  // the first start's
    EXPECT_EQ(hysteria::global_atomics::get_brutal_upload_rate()->load(), 0u);  // -1 counts as 0
    EXPECT_EQ(hysteria::global_atomics::get_cc_rx_rate(), 37'500'000);
    EXPECT_TRUE(log.contains(vorn::format(
        "[INFO] [Brimlet] 启动完成 rt_id=7, DNS=1个, 出站=[hysteria_out(hysteria), Direct(direct)], "
        "HTTP代理=:{}, SOCKS=:{}",
        http, socks)));
    EXPECT_LT(position_of(log, "[Brimlet] TUN/FakeDNS 就绪"), position_of(log, "[Brimlet] Hysteria 连接就绪"));

    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/file";
    for (const std::string& via : {"--socks5 127.0.0.1:" + std::to_string(socks),
                                  "-p -x http://127.0.0.1:" + std::to_string(http)}) {
      SCOPED_TRACE(via);
      auto out = scratch_dir() / "fetched";
      ASSERT_EQ(run_command("curl -sS --max-time 60 " + via + " -o '" + out.string() + "' " + url), 0);
      EXPECT_EQ(read_file(out), body);
    }

    ASSERT_TRUE(runtime::shutdown(7));
    EXPECT_EQ(engine.result(), std::optional<int>(0));
    EXPECT_TRUE(log.contains("[INFO] [Brimlet] 所有服务已退出"));
    EXPECT_TRUE(log.contains("[INFO] [Brimlet] 已关闭 rt_id=7"));
    EXPECT_TRUE(log.contains("[INFO] brimlet::start returned ok"));
    EXPECT_FALSE(runtime::shutdown(7));
    EXPECT_EQ(connect_loopback(socks), -1);
    log.clear();
  }
  EXPECT_EQ(ReadyProbe::calls(), 2);
}

// The provider's packet source: a read waits for a packet or for the provider's stop, and
// once stopped returns at once.
class BlockingProvider {
 public:
  static std::int32_t read(void* ctx, std::uint8_t*, std::int32_t) {
    auto* self = static_cast<BlockingProvider*>(ctx);
    std::unique_lock lock(self->mutex_);
    ++self->reads_;
    self->cv_.notify_all();
    self->cv_.wait(lock, [self] { return !self->running_; });
    return 0;
  }
  void stop() {
    std::lock_guard lock(mutex_);
    running_ = false;
    cv_.notify_all();
  }
  bool wait_reading() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [this] { return reads_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool running_ = true;
  int reads_ = 0;
};

TEST(RuntimeStart, StopEndsOnceTheProviderReleasesItsBlockedRead) {
  vorn::oslog::configure({.syslog = false});
  vorn::oslog::CaptureSink log;
  BlockingProvider provider;
  EngineThread engine([&] {
    return brimlet_start(3, &BlockingProvider::read, &provider, &accept_write, &provider, 1400,
                         "203.0.113.7", 443, nullptr, 0, 0, nullptr, nullptr, nullptr, "global",
                         nullptr, 0, 0, nullptr, nullptr, false);
  });
  ASSERT_TRUE(provider.wait_reading());
  ASSERT_TRUE(wait_log(log, "[Brimlet] 启动完成 rt_id=3"));
  ASSERT_TRUE(runtime::shutdown(3));
  ASSERT_TRUE(wait_log(log, "[Brimlet] 所有服务已退出"));
  EXPECT_TRUE(engine.running());  // still waiting for the reader in the callback
  provider.stop();
  EXPECT_EQ(engine.result(), std::optional<int>(0));
}

// Readiness with a TUN inbound and a tunnel client whose signals the test gives.
TEST(RuntimeStart, ReadinessWaitsForTunThenTheFirstConnection) {
  vorn::oslog::configure({.syslog = false});
  vorn::oslog::CaptureSink log;
  brimlet_set_connected_callback(&ReadyProbe::on_ready);
  enum class Step { kOpenTunnel, kDropTunnel, kOpenTun, kDropTun, kStop };
  struct Case {
    const char* name;
    bool client;  // a tunnel client is built
    std::vector<Step> steps;
    bool ready;   // the callback is called
  } cases[] = {
      {"tunnel before tun", true, {Step::kOpenTunnel, Step::kOpenTun}, true},
      {"tun before tunnel", true, {Step::kOpenTun, Step::kOpenTunnel}, true},
      {"first sender dropped unfired", true, {Step::kOpenTun, Step::kDropTunnel}, true},
      {"tun ends without ready", true, {Step::kDropTun, Step::kOpenTunnel}, true},
      {"no tunnel client", false, {Step::kOpenTun}, true},
      {"stopped while waiting", true, {Step::kOpenTun, Step::kStop}, false},
  };
  int calls = ReadyProbe::calls();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    auto tun_gate = std::make_shared<Gate>();
    auto client = std::make_shared<FakeTunnelClient>(
        c.steps.back() == Step::kDropTunnel ? FakeTunnelClient::Connect::kDrop
                                            : FakeTunnelClient::Connect::kFire);
    runtime::Services services;
    services.tun = [tun_gate](Inbound, ShutdownReceiver shutdown, std::shared_ptr<Dispatcher>,
                              std::shared_ptr<NatManager>, vorn::async::OneshotSender<std::monostate> ready) {
      return fake_tun(tun_gate, std::move(shutdown), std::move(ready));
    };
    if (c.client) {
      services.tunnel_client = [client](const TunnelSettings&, const asio::ip::address&,
                                        const asio::any_io_executor&)
          -> vorn::Result<std::shared_ptr<hysteria::TunnelClient>, std::string> {
        return std::shared_ptr<hysteria::TunnelClient>(client);
      };
    }
    BrimletConfig args;
    args.read_fn = &idle_read;
    args.write_fn = &accept_write;
    args.server_ip = "203.0.113.7";
    args.mode = "global";
    StartOptions options{RuntimeOption::kCurrentThread, args.to_config()};
    EngineThread engine([&] { return runtime::start(21, options, services) ? 0 : 1; });
    for (Step step : c.steps) {
      // Nothing is ready before the last step.
      EXPECT_EQ(ReadyProbe::calls(), calls);
      switch (step) {
        case Step::kOpenTunnel:
          client->gate->open();
          for (int i = 0; i < 6000 && !client->gate->passed; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          ASSERT_TRUE(client->gate->passed);
          break;
        case Step::kDropTunnel: client->gate->drop(); break;
        case Step::kOpenTun:
          tun_gate->open();
          ASSERT_TRUE(wait_log(log, "[Brimlet] TUN/FakeDNS 就绪"));
          break;
        case Step::kDropTun:
          tun_gate->drop();
          ASSERT_TRUE(wait_log(log, "[Brimlet] TUN/FakeDNS 就绪"));
          break;
        case Step::kStop:
          ASSERT_TRUE(wait_log(log, "[Brimlet] 激活出站连接..."));
          ASSERT_TRUE(runtime::shutdown(21));
          break;
      }
    }
    if (c.ready) {
      ASSERT_TRUE(ReadyProbe::wait_calls(++calls));
      EXPECT_EQ(count_containing(log, "[Brimlet] Hysteria 连接就绪"), c.client ? 1u : 0u);
      EXPECT_LT(position_of(log, "[Brimlet] TUN/FakeDNS 就绪"), position_of(log, "[Brimlet] 启动完成"));
      EXPECT_EQ(count_containing(log, "[出站管理器] 未安装隧道客户端, [hysteria_out] 拒绝所有连接"),
                c.client ? 0u : 1u);
      EXPECT_TRUE(log.contains("HTTP代理=off, SOCKS=off"));
      ASSERT_TRUE(runtime::shutdown(21));
    }
    EXPECT_EQ(engine.result(), std::optional<int>(0));
    EXPECT_EQ(ReadyProbe::calls(), calls);
    EXPECT_TRUE(log.contains("[INFO] [Brimlet] 所有服务已退出"));
  }
}

// A start that fails returns its error at once, with nothing left running or registered.
TEST(RuntimeStart, FailuresNameTheirStep) {
  vorn::oslog::configure({.syslog = false});
  vorn::oslog::CaptureSink log;
  std::uint16_t taken = 0;
  const int holder = listen_loopback(&taken);
  ASSERT_GE(holder, 0);
  auto base = [] {
    BrimletConfig args;
    args.read_fn = &idle_read;
    args.write_fn = &accept_write;
    args.server_ip = "203.0.113.7";
    args.mode = "global";
    return args.to_config();
  };
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string error;
  } cases[] = {
      {"no dns", [](Config& c) { c.dns.reset(); }, "empty dns config"},
      {"empty dns", [](Config& c) { c.dns->servers.clear(); }, "no dns servers"},
      {"dns name", [](Config& c) { c.dns->servers = {"1.1.1.1", "dns.example"}; },
       "invalid IP address syntax"},
      {"tunnel without settings", [](Config& c) { c.outbounds[0].settings.reset(); },
       "invalid [hysteria_out] outbound settings: expected hysteria"},
      {"node not an address", [](Config& c) { c.outbounds[0].settings->server = "node.example"; },
       "服务器IP解析失败: invalid IP address syntax"},
      {"missing geoip file",
       [](Config& c) { c.rules.push_back({"Direct", GeoIpRule{"/nonexistent/geo.mmdb", "cn"}}); },
       "无法加载 MMDB 文件: /nonexistent/geo.mmdb"},
      {"http port taken",
       [taken](Config& c) {
         c.socks_proxy_port = taken;
         c.http_proxy_port = taken;
       },
       "127.0.0.1:" + std::to_string(taken) + ": Address already in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    Config config = base();
    c.change(config);
    runtime::Services services = runtime::Services::defaults();
    services.tun = [](Inbound, ShutdownReceiver, std::shared_ptr<Dispatcher>,
                      std::shared_ptr<NatManager>, vorn::async::OneshotSender<std::monostate>)
        -> asio::awaitable<void> {
      ADD_FAILURE() << "a failed start ran its services";
      co_return;
    };
    auto result = runtime::start(5, StartOptions{RuntimeOption::kCurrentThread, config}, services);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_FALSE(runtime::shutdown(5));
    EXPECT_FALSE(log.contains("正在监听"));
  }
  ::close(holder);
}

// A process that installed a logger of its own cannot have the engine's.
TEST(RuntimeStart, AnotherLoggerFailsTheStart) {
  struct Quiet final : vorn::log::Logger {
    bool enabled(vorn::log::Level, std::string_view) const override { return false; }
    void log(const vorn::log::Record&) override {}
    void flush() override {}
  };
  ASSERT_TRUE(vorn::log::set_logger(std::make_unique<Quiet>()));
  BrimletConfig args;
  args.server_ip = "203.0.113.7";
  auto result = runtime::start(4, StartOptions{RuntimeOption::kCurrentThread, args.to_config()});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Apple 日志初始化失败: ")) << result.error();
  EXPECT_FALSE(runtime::shutdown(4));
}

}  // namespace
}  // namespace brimlet
