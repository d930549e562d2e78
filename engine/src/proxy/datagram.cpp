/*
 * Carries UDP datagrams for outbound associations, each split into a receive half and a send half
 * that share one socket. A plain association sends only to IP targets and reports each reply under
 * its real sender. A domain association resolves domain targets on every send and remembers where
 * the flow's own domain resolved to. Replies from those addresses are then reported under that
 * domain rather than their IP. Senders are passed through unmap_ipv4 so that IPv4 peers seen over
 * an IPv6 socket compare equal to resolved IPv4 addresses.
 */
#include "brimlet/proxy/datagram.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/buffer.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <deque>
#include <vector>

#include "vorn/ascii_text.h"
#include "brimlet/dns_client.h"
#include "vorn/format.h"

namespace brimlet {

namespace {

// Completions yield an (error_code, result) tuple instead of throwing, so failures become IoError
// values.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<IoResult<std::size_t>> send_datagram(asio::ip::udp::socket& socket, Bytes data,
                                                     const SocketAddr& to) {
  auto [ec, n] = co_await socket.async_send_to(asio::buffer(data.data(), data.size()), to.udp(),
                                               kTuple);
  // Cancellation goes to rethrow_if_cancelled before any other error is turned into an IoError.
  rethrow_if_cancelled(ec);
  if (ec) co_return vorn::err(IoError::from_code(ec));
  co_return n;
}

struct Datagram {
  std::size_t size;
  SocketAddr from;
};

asio::awaitable<IoResult<Datagram>> receive_datagram(asio::ip::udp::socket& socket,
                                                      MutableBytes buf) {
  asio::ip::udp::endpoint sender;
  auto [ec, n] =
      co_await socket.async_receive_from(asio::buffer(buf.data(), buf.size()), sender, kTuple);
  rethrow_if_cancelled(ec);
  if (ec) co_return vorn::err(IoError::from_code(ec));
  co_return Datagram{n, unmap_ipv4(SocketAddr(sender))};
}

// --- plain association -----------------------------------------------------------------

class StdRecvHalf final : public OutboundDatagramRecvHalf {
 public:
  explicit StdRecvHalf(std::shared_ptr<asio::ip::udp::socket> s) : socket_(std::move(s)) {}
  asio::awaitable<IoResult<Received>> recv_from(MutableBytes buf) override {
    auto d = co_await receive_datagram(*socket_, buf);
    if (!d) co_return vorn::err(std::move(d).error());
    co_return Received{d->size, SocksAddr(d->from)};
  }

 private:
  std::shared_ptr<asio::ip::udp::socket> socket_;
};

class StdSendHalf final : public OutboundDatagramSendHalf {
 public:
  explicit StdSendHalf(std::shared_ptr<asio::ip::udp::socket> s) : socket_(std::move(s)) {}
  asio::awaitable<IoResult<std::size_t>> send_to(Bytes data, const SocksAddr& target) override {
    // This half has no resolver, so a domain target fails here instead of being looked up.
    if (const auto* d = target.domain()) {
      co_return vorn::err(
          IoError::other(vorn::format("unexpected domain address {}:{}", d->name, d->port)));
    }
    co_return co_await send_datagram(*socket_, data, *target.socket_addr());
  }
  // Nothing to do here; the socket stays open as long as either half holds it.
  asio::awaitable<IoResult<void>> close() override { co_return IoResult<void>(); }

 private:
  std::shared_ptr<asio::ip::udp::socket> socket_;
};

// --- domain association ----------------------------------------------------------------

// What both halves of a domain association share: the socket, and the addresses the flow's
// domain resolved to (with the flow's port), so that replies from them can be reported under
// the domain's name and replies from anywhere else under their real sender.
struct DomainShared {
  // Bounds the remembered addresses; once 32 are held, the oldest is dropped before a new one is
  // added.
  static constexpr std::size_t kMaxKnown = 32;

  explicit DomainShared(asio::ip::udp::socket s) : socket(std::move(s)) {}

  // A duplicate returns early, so resolving the same address again never evicts another entry.
  void remember(const SocketAddr& addr) {
    if (std::find(known.begin(), known.end(), addr) != known.end()) return;
    if (known.size() == kMaxKnown) known.pop_front();
    known.push_back(addr);
  }
  bool is_known(const SocketAddr& addr) const {
    return std::find(known.begin(), known.end(), addr) != known.end();
  }

  asio::ip::udp::socket socket;
  std::deque<SocketAddr> known;
};

class DomainRecvHalf final : public OutboundDatagramRecvHalf {
 public:
  DomainRecvHalf(std::shared_ptr<DomainShared> s, SocksAddr destination)
      : shared_(std::move(s)), destination_(std::move(destination)) {}

  asio::awaitable<IoResult<Received>> recv_from(MutableBytes buf) override {
    auto d = co_await receive_datagram(shared_->socket, buf);
    if (!d) co_return vorn::err(std::move(d).error());
    // A reply from any address the flow's domain resolved to is reported under destination_, the
    // domain name and port the flow was opened for.
    if (shared_->is_known(d->from)) co_return Received{d->size, destination_};
    co_return Received{d->size, SocksAddr(d->from)};
  }

 private:
  std::shared_ptr<DomainShared> shared_;
  SocksAddr destination_;
};

class DomainSendHalf final : public OutboundDatagramSendHalf {
 public:
  DomainSendHalf(std::shared_ptr<DomainShared> s, SocketAddr source, SocksAddr destination,
                 std::shared_ptr<DnsClient> resolver)
      : shared_(std::move(s)),
        source_(std::move(source)),
        destination_(std::move(destination)),
        resolver_(std::move(resolver)) {}

  asio::awaitable<IoResult<std::size_t>> send_to(Bytes data, const SocksAddr& target) override {
    // IP targets skip resolution; a domain target costs a lookup on every send.
    if (const auto* ip = target.socket_addr()) {
      co_return co_await send_datagram(shared_->socket, data, *ip);
    }
    const auto& domain = *target.domain();
    auto ips = co_await resolver_->direct_lookup(domain.name);
    if (!ips) {
      co_return vorn::err(
          IoError::other(vorn::format("lookup {} failed: {}", domain.name, ips.error())));
    }
    // Only the flow's own domain is remembered: same port and a case-insensitive name match.
    // Replies from other domains' addresses keep their real sender.
    const bool flow_domain = destination_.domain() && domain.port == destination_.port() &&
                             vorn::ascii_iequals(domain.name, destination_.domain()->name);
    std::optional<SocketAddr> to;
    for (const auto& ip : *ips) {
      // Only addresses of the source's family can be sent from this socket. For an IPv4 source,
      // IPv6 results are skipped. Every matching address is remembered, but the datagram goes only
      // to the first.
      if (ip.is_v4() != source_.is_v4()) continue;
      SocketAddr addr(ip, domain.port);
      if (flow_domain) shared_->remember(addr);
      if (!to) to = addr;
    }
    // Fails when the lookup returned addresses, but none of the socket's family.
    if (!to) co_return vorn::err(IoError::invalid_input("could not resolve to any address"));
    co_return co_await send_datagram(shared_->socket, data, *to);
  }
  asio::awaitable<IoResult<void>> close() override { co_return IoResult<void>(); }

 private:
  std::shared_ptr<DomainShared> shared_;
  SocketAddr source_;
  SocksAddr destination_;
  std::shared_ptr<DnsClient> resolver_;
};

}  // namespace

// Returns the embedded IPv4 address for IPv4-mapped (::ffff:a.b.c.d) and IPv4-compatible
// (::a.b.c.d) forms, keeping the port; any other address comes back unchanged.
SocketAddr unmap_ipv4(const SocketAddr& addr) {
  if (!addr.ip.is_v6()) return addr;
  auto b = addr.ip.to_v6().to_bytes();
  // Both embedded forms need the first ten bytes to be zero.
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return addr;
  }
  const bool mapped = b[10] == 0xff && b[11] == 0xff;
  const bool compatible = b[10] == 0 && b[11] == 0;
  // :: and ::1 are the unspecified and loopback addresses, not embedded IPv4 ones.
  if (compatible && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] <= 1) return addr;
  if (!mapped && !compatible) return addr;
  asio::ip::address_v4::bytes_type v4{b[12], b[13], b[14], b[15]};
  return SocketAddr(asio::ip::address_v4(v4), addr.port);
}

DatagramHalves StdOutboundDatagram::split() {
  // Moves the socket into shared ownership; it lives until the last of the two halves is
  // destroyed.
  auto socket = std::make_shared<asio::ip::udp::socket>(std::move(socket_));
  return {std::make_unique<StdRecvHalf>(socket), std::make_unique<StdSendHalf>(socket)};
}

DatagramHalves DomainAssociatedOutboundDatagram::split() {
  // The receive half gets a copy of destination_ to report replies under; the resolver moves into
  // the send half, the only one that looks names up.
  auto shared = std::make_shared<DomainShared>(std::move(socket_));
  return {std::make_unique<DomainRecvHalf>(shared, destination_),
          std::make_unique<DomainSendHalf>(shared, source_, destination_, std::move(resolver_))};
}

}  // namespace brimlet
