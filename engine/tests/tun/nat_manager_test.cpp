// The UDP session table: idle expiry in whole seconds, the log labels, and sessions driven
// through a dispatcher whose replies the test scripts (who keeps a session alive, what a
// session logs, a session swept while its dispatch is still pending).
#include "brimlet/nat_manager.h"

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include "routing/log_capture.h"
#include "support/coro.h"
#include "support/dns_wire.h"
#include "vorn/async/notify.h"
#include "vorn/async/time.h"
#include "vorn/async/unbounded_channel.h"
#include "vorn/format.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using namespace brimlet::testing;
using asio::ip::make_address;
using Bytes8 = std::vector<std::uint8_t>;
using vorn::log::Level;

TEST(NatManager, ExpiresSessionsIdleForTheWholeTimeout) {
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    std::chrono::milliseconds idle;
    bool expired;
  };
  for (Case c : {Case{0ms, false}, Case{29'900ms, false}, Case{29'999ms, false},
                 Case{30'000ms, true}, Case{45'000ms, true}}) {
    EXPECT_EQ(idle_expired(now, now - c.idle, 30s), c.expired) << c.idle.count();
  }
}

TEST(NatManager, LabelsFlowsByTheirInbound) {
  EXPECT_EQ(nat_label("http-proxy"), "HTTP");
  EXPECT_EQ(nat_label("socks5"), "SOCKS5");
  EXPECT_EQ(nat_label("socks4"), "TUN");
  EXPECT_EQ(nat_label("tun"), "TUN");
  EXPECT_EQ(nat_label(""), "TUN");
}

// One association of the scripted dispatcher: the test pushes its replies, with the sender
// each is to report, and sees whether its sending half was closed.
struct Flow {
  vorn::async::UnboundedSender<std::pair<Bytes8, SocksAddr>> replies;
  std::size_t sends = 0;
  bool closed = false;
  vorn::async::Notify closing;

  void reply(Bytes8 payload, SocksAddr from) { (void)replies.send({std::move(payload), std::move(from)}); }
};

// Opens one scripted association per session, with outbound tag "test" and the given detail;
// with `hold` set, dispatches wait for `release`.
class ScriptedDispatcher final : public DatagramDispatcher {
 public:
  asio::awaitable<IoResult<DispatchedDatagram>> dispatch_datagram(Session session) override {
    sessions.push_back(session);
    if (hold) co_await release.wait();
    auto [tx, rx] = vorn::async::unbounded_channel<std::pair<Bytes8, SocksAddr>>();
    auto flow = std::make_shared<Flow>();
    flow->replies = std::move(tx);
    flows.push_back(flow);
    opened.notify_one();
    co_return DispatchedDatagram{"test", std::make_unique<Association>(flow, std::move(rx)), detail};
  }

  std::vector<Session> sessions;
  std::vector<std::shared_ptr<Flow>> flows;
  std::string detail;
  bool hold = false;
  vorn::async::Notify release;
  vorn::async::Notify opened;  // an association was handed out

 private:
  using Replies = vorn::async::UnboundedReceiver<std::pair<Bytes8, SocksAddr>>;
  class Recv final : public OutboundDatagramRecvHalf {
   public:
    explicit Recv(Replies rx) : rx_(std::move(rx)) {}
    asio::awaitable<IoResult<Received>> recv_from(MutableBytes buf) override {
      auto r = co_await rx_.recv();
      if (!r) co_return vorn::err(IoError::other("association closed"));
      const std::size_t n = std::min(buf.size(), r->first.size());
      std::copy_n(r->first.begin(), n, buf.begin());
      co_return Received{n, r->second};
    }

   private:
    Replies rx_;
  };
  class Send final : public OutboundDatagramSendHalf {
   public:
    explicit Send(std::shared_ptr<Flow> f) : flow_(std::move(f)) {}
    asio::awaitable<IoResult<std::size_t>> send_to(Bytes data, const SocksAddr&) override {
      ++flow_->sends;
      co_return data.size();
    }
    asio::awaitable<IoResult<void>> close() override {
      flow_->closed = true;
      flow_->closing.notify_one();
      co_return IoResult<void>();
    }

   private:
    std::shared_ptr<Flow> flow_;
  };
  class Association final : public OutboundDatagram {
   public:
    Association(std::shared_ptr<Flow> f, Replies rx) : flow_(std::move(f)), rx_(std::move(rx)) {}
    DatagramHalves split() override {
      return DatagramHalves{std::make_unique<Recv>(std::move(rx_)), std::make_unique<Send>(flow_)};
    }

   private:
    std::shared_ptr<Flow> flow_;
    Replies rx_;
  };
};

NatManager::Settings settings(std::chrono::seconds timeout) {
  return NatManager::Settings{timeout, 256, 2048};
}

// Opens the session of `key` towards `destination` with its first packet, as the TUN datagram
// handling does.
asio::awaitable<void> open(NatManager& nat, const SocketAddr& key, const SocksAddr& destination,
                           Bytes8 payload, std::optional<std::string> dns_name,
                           const vorn::async::Sender<UdpPacket>& reply_tx) {
  auto table = co_await nat.lock();
  if (!table.contains(key)) {
    Session session;
    session.network = Network::kUdp;
    session.source = key;
    session.destination = destination;
    session.inbound_tag = "tun";
    table.add_session(session, key, std::move(dns_name), reply_tx);
  }
  table.send(key, UdpPacket{std::move(payload), SocksAddr(key), destination});
}

asio::awaitable<bool> contains(NatManager& nat, const SocketAddr& key) {
  auto table = co_await nat.lock();
  co_return table.contains(key);
}

// Whether the session of `key` is gone within `limit`.
asio::awaitable<bool> gone_within(NatManager& nat, const SocketAddr& key, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (co_await contains(nat, key)) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await vorn::async::sleep(50ms);
  }
  co_return true;
}

asio::awaitable<bool> closed_within(Flow& flow, std::chrono::seconds limit) {
  if (flow.closed) co_return true;
  auto r = co_await vorn::async::timeout(limit, flow.closing.wait());
  co_return bool(r) && flow.closed;
}

// Whether the dispatcher handed out `n` associations within 10 s (sessions dispatch in tasks
// of their own).
asio::awaitable<bool> opened(std::shared_ptr<ScriptedDispatcher> d, std::size_t n) {
  while (d->flows.size() < n) {
    auto woken = co_await vorn::async::timeout(10s, d->opened.wait());
    if (!woken) break;
  }
  co_return d->flows.size() == n;
}

asio::awaitable<std::optional<UdpPacket>> next_reply(vorn::async::Receiver<UdpPacket>& rx) {
  auto r = co_await vorn::async::timeout(10s, rx.recv());
  if (!r || !*r) co_return std::nullopt;
  co_return std::move(**r);
}

TEST(NatManager, RepliesFromPort53DoNotKeepASessionAlive) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto dispatcher = std::make_shared<ScriptedDispatcher>();
    NatManager nat(dispatcher, ex, settings(2s));
    auto [reply_tx, reply_rx] = vorn::async::channel<UdpPacket>(256);
    const SocketAddr from_dns(make_address("100.64.0.1"), 5001);
    const SocketAddr from_other(make_address("100.64.0.1"), 5002);
    const SocksAddr target(make_address("10.0.0.9"), 9000);
    co_await open(nat, from_dns, target, Bytes8(1, 1), std::nullopt, reply_tx);
    co_await open(nat, from_other, target, Bytes8(1, 2), std::nullopt, reply_tx);
    CO_ASSERT_TRUE(co_await opened(dispatcher, 2));

    // Replies keep coming for well over the timeout: from port 53 to the first session, from
    // another port to the second.
    for (int i = 0; i < 18; ++i) {
      dispatcher->flows[0]->reply(Bytes8{3}, SocksAddr(make_address("10.0.0.53"), 53));
      dispatcher->flows[1]->reply(Bytes8{4}, SocksAddr(make_address("10.0.0.54"), 5353));
      co_await vorn::async::sleep(200ms);
      while (reply_rx.try_recv()) {
      }
    }
    const bool dns_kept = co_await contains(nat, from_dns);
    const bool other_kept = co_await contains(nat, from_other);
    EXPECT_FALSE(dns_kept);
    EXPECT_TRUE(other_kept);
    EXPECT_TRUE(dispatcher->flows[0]->closed);
    EXPECT_FALSE(dispatcher->flows[1]->closed);

    // Once its replies stop, the second goes too.
    const bool other_closed = co_await closed_within(*dispatcher->flows[1], 10s);
    EXPECT_TRUE(other_closed);
  }());
}

TEST(NatManager, LogsDispatchFirstDnsReplyAndOneSummaryPerSession) {
  LogCapture log;
  run([](LogCapture& log) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto dispatcher = std::make_shared<ScriptedDispatcher>();
    dispatcher->detail = "node-a";
    NatManager nat(dispatcher, ex, settings(1s));
    auto [reply_tx, reply_rx] = vorn::async::channel<UdpPacket>(256);
    const SocketAddr app(make_address("100.64.0.1"), 5003);
    const SocksAddr resolver(make_address("10.0.0.53"), 53);
    const Bytes8 query = dns_query("example.com.");
    co_await open(nat, app, resolver, query, std::string("example.com"), reply_tx);
    CO_ASSERT_TRUE(co_await opened(dispatcher, 1));

    const Bytes8 answer = dns_reply("example.com.", {.id = 0x1234, .a = {"192.0.2.1", "192.0.2.2"}, .aaaa = {}});
    dispatcher->flows[0]->reply(answer, resolver);
    dispatcher->flows[0]->reply(answer, resolver);
    for (int i = 0; i < 2; ++i) {
      auto reply = co_await next_reply(reply_rx);
      CO_ASSERT_TRUE(reply);
      EXPECT_EQ(reply->payload, answer);
      EXPECT_EQ(reply->source.to_string(), "10.0.0.53:53");
      EXPECT_EQ(reply->destination.to_string(), "100.64.0.1:5003");
    }
    EXPECT_TRUE(co_await closed_within(*dispatcher->flows[0], 10s));

    const SocketAddr other(make_address("100.64.0.1"), 5004);
    co_await open(nat, other, SocksAddr(make_address("10.0.0.9"), 9000), Bytes8(10), std::nullopt,
                  reply_tx);
    CO_ASSERT_TRUE(co_await opened(dispatcher, 2));
    EXPECT_TRUE(co_await closed_within(*dispatcher->flows[1], 10s));

    // The DNS session: no dispatch line, its first reply only, its name in the summary.
    EXPECT_EQ(log.count_containing("[10.0.0.53:53] 来自"), 0u);
    EXPECT_EQ(log.count_containing("[DNS] "), 1u);
    EXPECT_TRUE(log.has(Level::kInfo,
                        "[DNS] example.com -> [192.0.2.1, 192.0.2.2], 服务器: 10.0.0.53:53, 出站: test"));
    EXPECT_TRUE(log.has(Level::kInfo, vorn::format("[10.0.0.53:53 完成] DNS(example.com) 来自 TUN/UDP, "
                                                   "去往 test [node-a], 流量: ↑{}B ↓{}B",
                                                   query.size(), 2 * answer.size())));
    // Any other session: its dispatch line and its summary.
    EXPECT_TRUE(log.has(Level::kInfo, "[10.0.0.9:9000] 来自 TUN/UDP -> test [node-a]"));
    EXPECT_TRUE(log.has(Level::kInfo,
                        "[10.0.0.9:9000 完成] 来自 TUN/UDP, 去往 test [node-a], 流量: ↑10B ↓0B"));
    EXPECT_EQ(log.count_containing("完成]"), 2u);
    EXPECT_EQ(log.count_containing("[NAT] 清理 1 个超时 UDP 会话, 剩余 0 个"), 2u);
  }(log));
}

TEST(NatManager, ASessionSweptWhileDispatchingShowsNoOutboundAndItsLateAssociationCloses) {
  LogCapture log;
  run([](LogCapture& log) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto dispatcher = std::make_shared<ScriptedDispatcher>();
    dispatcher->hold = true;
    NatManager nat(dispatcher, ex, settings(1s));
    auto [reply_tx, reply_rx] = vorn::async::channel<UdpPacket>(256);
    const SocketAddr app(make_address("100.64.0.1"), 5005);
    const SocksAddr target(make_address("10.0.0.9"), 9000);
    co_await open(nat, app, target, Bytes8(7), std::nullopt, reply_tx);

    EXPECT_TRUE(co_await gone_within(nat, app, 10s));
    EXPECT_TRUE(log.has(Level::kInfo, "[10.0.0.9:9000 完成] 来自 TUN/UDP, 去往 ?, 流量: ↑0B ↓0B"));

    // The association that arrives after the end is closed at once and logs nothing more.
    dispatcher->hold = false;
    dispatcher->release.notify_one();
    CO_ASSERT_TRUE(co_await opened(dispatcher, 1));
    EXPECT_TRUE(co_await closed_within(*dispatcher->flows[0], 10s));
    EXPECT_EQ(log.count_containing("完成]"), 1u);

    // The next datagram from the same source opens a new session.
    co_await open(nat, app, target, Bytes8(3), std::nullopt, reply_tx);
    EXPECT_TRUE(co_await opened(dispatcher, 2));
    EXPECT_EQ(dispatcher->sessions.size(), 2u);
  }(log));
}

}  // namespace
}  // namespace brimlet
