// The dispatcher: every inbound hands it a Session (and, for TCP, the accepted connection);
// it decides the outbound, opens the outbound side, relays a stream to its end and writes
// one summary line per stream.
//
//   auto dispatcher = std::make_shared<Dispatcher>(outbounds, router, dns);
//   dns->set_dispatcher(dispatcher);
//   co_await dispatcher->dispatch_stream(std::move(conn), session);        // TUN, SOCKS, HTTP
//   IoResult<DispatchedDatagram> d = co_await dispatcher->dispatch_datagram(session);  // UDP
//
// The route decision consults, in order: DIRECT_IPS, the router's route cache, the rules,
// for a domain no rule matched (with domain resolution on) the rules again on its first
// address, and finally the default outbound.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "brimlet/config/option.h"
#include "brimlet/datagram_dispatcher.h"
#include "brimlet/io_error.h"
#include "brimlet/outbound.h"
#include "brimlet/proxy/mod.h"
#include "brimlet/router.h"
#include "brimlet/session.h"
#include "brimlet/sniff.h"

namespace brimlet {

class DnsClient;

// Addresses routed direct ahead of every rule (the tunnel nodes); it only grows. Each
// operation holds the lock for itself alone.
class DirectIps {
 public:
  bool contains(const asio::ip::address& ip) const;
  // True when the address was not there before.
  bool insert(const asio::ip::address& ip);
  std::size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  std::set<asio::ip::address> ips_;
};

// The process-wide set, created empty on first use.
DirectIps& DIRECT_IPS();

// "HTTP" for "http-proxy", "SOCKS4" for "socks4", "SOCKS5" for "socks5", "TUN" otherwise.
std::string_view inbound_label(std::string_view inbound_tag);

struct DispatcherSettings {
  std::size_t relay_buffer_size = option::LINK_BUFFER_SIZE() * 1024;  // per direction
  std::chrono::steady_clock::duration uplink_timeout =
      std::chrono::seconds(option::TCP_UPLINK_TIMEOUT());
  std::chrono::steady_clock::duration downlink_timeout =
      std::chrono::seconds(option::TCP_DOWNLINK_TIMEOUT());
  SniffSettings sniff = SniffSettings::from_options();
  DirectIps* direct_ips = &DIRECT_IPS();
};

// Held by shared reference; everything it holds is built once and then only read.
class Dispatcher final : public DatagramDispatcher {
 public:
  Dispatcher(std::shared_ptr<const OutboundManager> outbounds,
             std::shared_ptr<const Router> router, std::shared_ptr<DnsClient> dns,
             DispatcherSettings settings = {});

  // The route decision; nothing when it fails and there is no default outbound.
  asio::awaitable<std::optional<std::string>> pick_outbound(Session session) const;

  // Serves one accepted TCP connection to its end; reports only through the log. Dropping
  // the task closes both connections.
  asio::awaitable<void> dispatch_stream(ProxyStreamPtr stream, Session session);

  // Opens the association of a new UDP session. Fails with "没有可用的处理程序",
  // "未找到处理程序" or "去往 {}: {}" (tag, the outbound's error).
  asio::awaitable<IoResult<DispatchedDatagram>> dispatch_datagram(Session session) override;

  const std::shared_ptr<const Router>& router() const { return router_; }
  const std::shared_ptr<const OutboundManager>& outbounds() const { return outbounds_; }

 private:
  asio::awaitable<void> relay_connected(ConnectedStream connected, ProxyStream& inbound,
                                        const Session& session, std::string_view label,
                                        const std::string& tag) const;

  std::shared_ptr<const OutboundManager> outbounds_;
  std::shared_ptr<const Router> router_;
  std::shared_ptr<DnsClient> dns_;
  DispatcherSettings settings_;
};

}  // namespace brimlet
