/*
 * Takes the UDP datagrams that the network stack delivers from applications and answers or
 * forwards each one, with replies coming back through a channel to a writer task of their own. A
 * query to port 53 is dropped for local-only names, answered straight back from FakeDns when it
 * can produce a response, and otherwise forwarded like any other datagram. A destination that is a
 * fake IP is turned back into its paired domain before forwarding. Each datagram then goes to the
 * NAT table under the application's source address, which gets a session on its first datagram.
 */
#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <unordered_set>

#include "vorn/ascii_text.h"
#include "brimlet/proxy/tun.h"
#include "vorn/dns/dns_message.h"
#include "vorn/async/task.h"
#include "vorn/oslog/log.h"


namespace brimlet::tun {

namespace {

constexpr const char* kLog = "tun";

using netstack::StackDatagram;

// Reverse lookups and multicast-DNS names never get an answer from us nor leave the tunnel.
bool local_only_name(std::string_view name) {
  // Lowercased first, so "Host.LOCAL" matches as well as "host.local".
  const std::string lower = vorn::ascii_lower(name);
  return lower.ends_with(".arpa") || lower.ends_with(".local");
}

// Every session shares the sender of this channel, so this task outlives them all and ends only
// when recv yields no value.
asio::awaitable<void> reply_writer(vorn::async::Receiver<UdpPacket> replies,
                                   std::shared_ptr<netstack::NetStack> stack,
                                   std::shared_ptr<FakeDns> fake_dns) {
  for (;;) {
    auto reply = co_await replies.recv();
    if (!reply) co_return;
    asio::ip::udp::endpoint source;
    if (const SocketAddr* ip = reply->source.socket_addr()) {
      source = ip->udp();
    } else {
      const SocksAddr::Domain* d = reply->source.domain();
      // The application only ever saw the fake IP for that name, so the reply must appear to come
      // from it; without a pairing there is no source to show and the reply is dropped.
      auto pool = fake_dns->query_fake_ip(d->name);
      if (!pool) {
        VLOG_WARN(kLog, "Received datagram with source address {}:{} without paired fake IP found.",
                  d->name, d->port);
        continue;
      }
      source = asio::ip::udp::endpoint(*pool, d->port);
    }
    // Every reply goes to the application's address, the key of its session.
    const SocketAddr* app = reply->destination.socket_addr();
    // A reply whose destination is a domain has no application address to deliver to.
    if (app == nullptr) continue;
    auto sent = stack->send_datagram(reply->payload, source, app->udp());
    if (!sent) VLOG_WARN(kLog, "A packet failed to send to the netstack: {}", sent.error());
  }
}

}  // namespace

asio::awaitable<void> handle_inbound_datagram(vorn::async::Receiver<StackDatagram> datagrams,
                                              std::shared_ptr<netstack::NetStack> stack,
                                              std::string tag, std::shared_ptr<NatManager> nat,
                                              std::shared_ptr<FakeDns> fake_dns,
                                              ShutdownReceiver shutdown,
                                              std::size_t reply_channel_size) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  // One reply channel per handler: reply_tx is handed to each new session, reply_rx to the writer
  // task.
  auto [reply_tx, reply_rx] = vorn::async::channel<UdpPacket>(reply_channel_size);
  vorn::async::spawn(ex, reply_writer(std::move(reply_rx), stack, fake_dns), "tun-udp-replies");

  // Fake IPs already logged, so each mapping is logged once for this handler's life.
  std::unordered_set<asio::ip::address> announced;
  for (;;) {
    // Index 1 means the shutdown signal won the race.
    auto next = co_await (datagrams.recv() || shutdown.recv());
    if (next.index() == 1) {
      VLOG_INFO(kLog, "[TUN][UDP] 收到 shutdown 信号，退出");
      co_return;
    }
    auto received = std::move(std::get<0>(next));
    if (!received) {
      // Any other receive error costs only this datagram.
      if (received.error().code == vorn::async::Errc::kClosed) co_return;  // the stack is gone
      VLOG_WARN(kLog, "[TUN][UDP] 从网络堆栈接收数据报失败: {}", received.error().message());
      continue;
    }
    StackDatagram& d = *received;

    if (d.destination.port() == 53) {
      std::optional<std::string> name = vorn::dns::first_question_name(d.payload);
      if (name && local_only_name(*name)) continue;
      // Source and destination swapped, so the answer seems to come from the server the
      // application asked.
      if (auto answer = fake_dns->generate_fake_response(d.payload)) {
        // From the server the application asked, back to the application.
        auto sent = stack->send_datagram(*answer, d.destination, d.source);
        if (!sent) VLOG_WARN(kLog, "A packet failed to send to the netstack: {}", sent.error());
        continue;
      }
      if (name) {
        VLOG_INFO(kLog, "[TUN][DNS] {} 未被 FakeDNS 处理, 转发至 {}", *name,
                  SocketAddr(d.destination));
      }
    }

    SocksAddr destination(d.destination);
    const asio::ip::address dst_ip = d.destination.address();
    // For example a datagram to a fake IP on port 443 goes out as its paired domain on port 443;
    // an unpaired fake IP has no real address to go to, so it is dropped.
    if (fake_dns->is_fake_ip(dst_ip)) {
      auto domain = fake_dns->query_domain(dst_ip);
      if (!domain) {
        VLOG_DEBUG(kLog, "No paired domain found for this fake IP: {}, datagram is rejected.",
                   dst_ip);
        continue;
      }
      if (announced.insert(dst_ip).second) {
        VLOG_INFO(kLog, "[TUN:UDP] FakeDNS {} -> {}", dst_ip, *domain);
      }
      destination = SocksAddr::domain(std::move(*domain), d.destination.port());
    }

    const SocketAddr key(d.source);
    UdpPacket packet{std::move(d.payload), SocksAddr(key), destination};
    // The lock is held across the check, the insert and the send, so each source key gets exactly
    // one session.
    auto table = co_await nat->lock();
    // Sessions are keyed by source alone: the destination stored is that of the first datagram,
    // while each packet still carries its own.
    if (!table.contains(key)) {
      Session session;
      session.network = Network::kUdp;
      session.source = key;
      session.destination = destination;
      session.inbound_tag = tag;
      std::optional<std::string> dns_name;
      // Only a first datagram to port 53 names the session's DNS query.
      if (destination.port() == 53) {
        if (auto name = vorn::dns::first_question_name(packet.payload)) dns_name = std::move(*name);
      }
      table.add_session(session, key, std::move(dns_name), reply_tx);
    }
    table.send(key, std::move(packet));
  }
}

}  // namespace brimlet::tun
