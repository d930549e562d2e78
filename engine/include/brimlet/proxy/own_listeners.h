// The addresses the engine's own local proxies listen on. Any program on the machine may ask
// a local proxy for any destination; one that names the proxies themselves makes the engine
// connect to itself, and a client nesting such requests on one socket spends two of the
// engine's descriptors per level until none are left. So such destinations are refused:
// by the proxies before they answer, and by the direct outbound for names that only resolve
// to them.
//
//   auto own = std::make_shared<OwnListeners>();
//   own->add(listener.local_addr());
//   if (own->reached_by(destination)) { /* refuse */ }
//
// What reaches a listener is judged conservatively: its port with any loopback or unspecified
// address (a connect to 0.0.0.0 or :: arrives on the local host), either family, IPv4-mapped
// IPv6 included, or with the listener's own address.
#pragma once

#include <asio/ip/address.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "brimlet/io_error.h"
#include "brimlet/session.h"

namespace brimlet {

class OwnListeners {
 public:
  void add(const SocketAddr& listening);

  // A connection to this socket address would arrive at one of the listeners.
  bool reached_by(const SocketAddr& to) const;
  // The same for a requested destination, before any lookup: an Ip destination, or a Domain
  // whose text the system resolver takes as an address without asking anyone (an IP literal,
  // in brackets or not, or a numeric IPv4 form such as "127.1") or that names the local host
  // itself ("localhost" and the names under it).
  bool reached_by(const SocksAddr& destination) const;

 private:
  mutable std::mutex mutex_;
  std::vector<SocketAddr> listening_;
};

// The refusal: kind permission denied, "拒绝连接到本机代理自身的监听地址: {}" with the
// destination.
IoError own_listener_refusal(const SocksAddr& destination);

}  // namespace brimlet
