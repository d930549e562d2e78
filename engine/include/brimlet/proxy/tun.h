// The TUN inbound: turns the provider's raw IP packets into TCP connections and UDP datagrams.
// It owns the packet bridge (packet_io.h), runs the userspace stack, creates the fake
// DNS, and runs four loops until shutdown: packets into the stack, packets out of it, accepted
// connections (each handed to the stream dispatch) and UDP datagrams (DNS answered from the
// fake DNS, the rest carried by the UDP session table).
//
//   co_await tun::new_inbound(config, shutdown_rx, dispatch, nat, std::move(ready_tx));
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "brimlet/dispatcher.h"
#include "brimlet/fake_dns.h"
#include "brimlet/nat_manager.h"
#include "brimlet/netstack/netstack.h"
#include "brimlet/packet_io.h"
#include "brimlet/proxy/mod.h"
#include "brimlet/session.h"
#include "vorn/async/broadcast.h"
#include "vorn/async/oneshot.h"

namespace brimlet::tun {

// The engine's shutdown signal.
using ShutdownReceiver = vorn::async::BroadcastReceiver<std::monostate>;

// How accepted connections reach the dispatcher (its stream dispatch): it owns the stream
// from then on and completes when the connection is finished.
using StreamDispatch = std::function<asio::awaitable<void>(ProxyStreamPtr, Session)>;
// The engine dispatcher's stream dispatch.
StreamDispatch stream_dispatch(std::shared_ptr<Dispatcher> dispatcher);

struct TunInboundConfig {
  std::vector<std::string> exclude_filters;  // fake-DNS exclude rules
  std::vector<std::string> include_filters;  // fake-DNS include rules
  std::string tag = std::string(kTunInboundTag);
  PacketCallbacks callbacks;
  std::size_t mtu = 1400;
};

struct TunSettings {
  PacketIoSettings packet_io;
  netstack::NetStackSettings stack;
  std::size_t reply_channel_size = 256;  // UDP_DOWNLINK_CHANNEL_SIZE
  // The engine's tunables for the channel sizes.
  static TunSettings from_options();
};

// Sets the inbound up, runs it, and completes when all four loops have ended. Set-up
// failures are logged and end it at once, without the ready signal.
asio::awaitable<void> new_inbound(TunInboundConfig config, ShutdownReceiver shutdown,
                                  StreamDispatch dispatch, std::shared_ptr<NatManager> nat,
                                  vorn::async::OneshotSender<std::monostate> ready,
                                  TunSettings settings);
// The same with the engine's tunables. (g++ 12 mishandles default arguments of coroutines.)
inline asio::awaitable<void> new_inbound(TunInboundConfig config, ShutdownReceiver shutdown,
                                         StreamDispatch dispatch, std::shared_ptr<NatManager> nat,
                                         vorn::async::OneshotSender<std::monostate> ready) {
  return new_inbound(std::move(config), std::move(shutdown), std::move(dispatch), std::move(nat),
                     std::move(ready), TunSettings::from_options());
}

// The drop rule ahead of the stack: IPv6, and IPv4 to multicast, to 100.64.0.255 or to
// 255.255.255.255.
bool drop_before_stack(std::span<const std::uint8_t> packet);

// One accepted connection: builds its session, turns a pool address back into its domain,
// and dispatches it.
asio::awaitable<void> handle_inbound_stream(netstack::TcpStreamPtr conn, std::string tag,
                                            StreamDispatch dispatch,
                                            std::shared_ptr<FakeDns> fake_dns);

// The UDP loop: DNS interception, pool-address translation, the session table; with its
// reply writer. Completes on shutdown.
asio::awaitable<void> handle_inbound_datagram(
    vorn::async::Receiver<netstack::StackDatagram> datagrams,
    std::shared_ptr<netstack::NetStack> stack, std::string tag, std::shared_ptr<NatManager> nat,
    std::shared_ptr<FakeDns> fake_dns, ShutdownReceiver shutdown, std::size_t reply_channel_size);

}  // namespace brimlet::tun
