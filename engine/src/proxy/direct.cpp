/*
 * Opens direct outbound connections for a session's destination: TCP streams, and UDP sockets for
 * datagrams. new_tcp_stream takes either the literal IP or the result of the DNS client's direct
 * lookup. It orders the addresses by the dial order and drops any that reach the engine's own
 * listeners. It then dials them in batches of dial_concurrency. Within a batch, dial_batch spawns
 * one tcp_dial per address; results meet in an unbounded channel and the first connected socket
 * wins. tcp_dial builds a bound socket through new_tcp_socket, connects it under the dial timeout
 * and applies socket options. DirectOutbound wraps the winner as a stream outcome and, for a
 * domain destination, reports the working IP back to the DNS client.
 */
#include "brimlet/proxy/direct.h"

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <optional>

#include "brimlet/dns_client.h"
#include "brimlet/proxy/datagram.h"
#include "brimlet/proxy/direct_socket.h"
#include "vorn/async/task.h"
#include "vorn/async/time.h"
#include "vorn/async/unbounded_channel.h"
#include "vorn/format.h"
#include "vorn/oslog/log.h"

namespace brimlet {

namespace {

constexpr const char* kTarget = "direct";
// Awaited asio operations given this token yield their error code in a tuple instead of throwing,
// so failures can be inspected and turned into IoResult values.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

// One generator per thread, seeded once from random_device, so shuffling dial orders needs no lock
// and threads never share generator state.
std::mt19937_64& dial_rng() {
  thread_local std::mt19937_64 rng(std::random_device{}());
  return rng;
}

// A failed connect becomes an IoError result; the code is first passed to rethrow_if_cancelled, so
// cancellation is not reported as an ordinary connect error.
asio::awaitable<IoResult<void>> connect(asio::ip::tcp::socket& socket,
                                        asio::ip::tcp::endpoint to) {
  auto [ec] = co_await socket.async_connect(to, kTuple);
  rethrow_if_cancelled(ec);
  if (ec) co_return vorn::err(IoError::from_code(ec));
  co_return IoResult<void>();
}

// One attempt: a bound socket, connected within `timeout`, with the socket options set.
asio::awaitable<IoResult<asio::ip::tcp::socket>> tcp_dial(
    SocketAddr to, Clock::duration timeout, std::vector<option::OutboundBind> binds) {
  auto ex = co_await asio::this_coro::executor;
  IoResult<asio::ip::tcp::socket> socket = new_tcp_socket(ex, to, binds);
  if (!socket) co_return vorn::err(std::move(socket).error());
  VLOG_DEBUG(kTarget, "tcp dialing {}", to);
  const Clock::time_point start = Clock::now();
  // The result is nested: an empty outer value means the timeout elapsed first, and the inner
  // IoResult carries the connect outcome itself.
  auto connected = co_await vorn::async::timeout(timeout, connect(*socket, to.tcp()));
  if (!connected) co_return vorn::err(IoError::timed_out("connect timed out"));
  if (!*connected) co_return vorn::err(std::move(*connected).error());
  // Options are set only after the connect succeeded; a failure here still discards the connected
  // socket.
  IoResult<void> opts = apply_socket_opts(*socket);
  if (!opts) co_return vorn::err(std::move(opts).error());
  // The local endpoint is looked up only for the debug log, and its error code is ignored because
  // the value is only printed.
  if (vorn::log::enabled(vorn::log::Level::kDebug)) {
    std::error_code ec;
    SocketAddr local(socket->local_endpoint(ec));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    VLOG_DEBUG(kTarget, "tcp {} <-> {} connected in {}ms", local, to, ms.count());
  }
  co_return std::move(*socket);
}

// Keeps the dialed address next to its result, so the caller learns which IP the winning socket
// reached.
struct Attempt {
  SocketAddr address;
  IoResult<asio::ip::tcp::socket> socket;
};

// Each spawned attempt reports through its own copy of the sender. The send result is discarded
// because the receiving batch may already have returned after an earlier winner.
asio::awaitable<void> dial_into(vorn::async::UnboundedSender<Attempt> results, SocketAddr to,
                                Clock::duration timeout, std::vector<option::OutboundBind> binds) {
  IoResult<asio::ip::tcp::socket> socket = co_await tcp_dial(to, timeout, std::move(binds));
  (void)results.send(Attempt{to, std::move(socket)});
}

// Runs one batch: every attempt at once, the first to connect wins and the rest are
// aborted (their sockets close as they unwind).
asio::awaitable<IoResult<Attempt>> dial_batch(std::span<const SocketAddr> batch,
                                              const DirectSettings& settings) {
  // A single address is dialed inline, with no channel and no spawned task.
  if (batch.size() == 1) {
    IoResult<asio::ip::tcp::socket> socket =
        co_await tcp_dial(batch[0], settings.dial_timeout, settings.binds);
    if (!socket) co_return vorn::err(std::move(socket).error());
    co_return Attempt{batch[0], std::move(socket)};
  }
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = vorn::async::unbounded_channel<Attempt>();
  // When dial_batch returns, destroying these handles aborts the attempts still running, so losers
  // never outlive the winner.
  std::vector<vorn::async::AbortOnDrop> attempts;
  attempts.reserve(batch.size());
  for (const SocketAddr& to : batch) {
    attempts.emplace_back(
        vorn::async::spawn(ex, dial_into(tx, to, settings.dial_timeout, settings.binds), "dial")
            .abort_handle());
  }
  // Dropping the local sender leaves the spawned tasks holding the only senders. Once they all
  // finish, recv yields nothing instead of waiting forever.
  tx = {};
  std::optional<IoError> last;
  // Each attempt sends exactly one message, so at most batch.size() receives are needed to see
  // every outcome.
  for (std::size_t i = 0; i < batch.size(); ++i) {
    auto attempt = co_await rx.recv();
    if (!attempt) break;  // every attempt gone without a word: only on shutdown
    if (attempt->socket) co_return std::move(*attempt);
    // Only the most recent failure is kept; it becomes the batch's error if no attempt connects.
    last = std::move(attempt->socket).error();
  }
  if (!last) last = IoError::other("dial attempts ended without a result");
  co_return vorn::err(std::move(*last));
}

}  // namespace

// kPartialRandom keeps the first address in place and shuffles the rest. For example, [a, b, c]
// always starts with a, and lists of two or fewer are left unchanged. kOrdered returns the input
// as given.
std::vector<asio::ip::address> order_addresses(std::vector<asio::ip::address> ips,
                                               option::DialOrder order, std::mt19937_64& rng) {
  switch (order) {
    case option::DialOrder::kOrdered:
      break;
    case option::DialOrder::kRandom:
      std::shuffle(ips.begin(), ips.end(), rng);
      break;
    case option::DialOrder::kPartialRandom:
      if (ips.size() > 2) std::shuffle(ips.begin() + 1, ips.end(), rng);
      break;
  }
  return ips;
}

asio::awaitable<IoResult<DialedStream>> new_tcp_stream(const SocksAddr& destination,
                                                       std::shared_ptr<DnsClient> dns,
                                                       const DirectSettings& settings) {
  std::vector<asio::ip::address> ips;
  // A literal IP destination skips DNS entirely and is dialed as the only candidate.
  if (const SocketAddr* ip = destination.socket_addr()) {
    ips.push_back(ip->ip);
  } else {
    // The system resolver: a dispatched lookup would send its query through the rules,
    // which route DNS servers' addresses to the tunnel, while this connection leaves
    // directly (and without a tunnel client, would never resolve at all).
    const std::string& name = destination.domain()->name;
    // The result starts as a "no resolver" failure, so a null DNS client takes the same error path
    // as a failed lookup.
    IoResult<std::vector<asio::ip::address>> resolved = vorn::err(IoError::other("no resolver"));
    if (dns) resolved = co_await dns->direct_lookup(name);
    if (!resolved) {
      co_return vorn::err(IoError::other(vorn::format(
          "resolve address failed: {}",
          vorn::format("lookup {} failed: {}", name, resolved.error()))));
    }
    ips = std::move(*resolved);
  }
  ips = order_addresses(std::move(ips), settings.dial_order, dial_rng());

  std::vector<SocketAddr> addresses;
  addresses.reserve(ips.size());
  for (const asio::ip::address& ip : ips) {
    // Scope and flow information of resolved addresses are not carried over.
    asio::ip::address plain =
        ip.is_v6() ? asio::ip::address(asio::ip::address_v6(ip.to_v6().to_bytes())) : ip;
    SocketAddr to(plain, destination.port());
    // A name that resolves to the engine's own proxies would connect the engine to itself.
    if (settings.own_listeners && settings.own_listeners->reached_by(to)) continue;
    addresses.push_back(std::move(to));
  }
  // The refusal is reported only when every resolved address pointed at an own listener. An empty
  // lookup result instead skips the dial loop and ends in the "could not resolve" error.
  if (addresses.empty() && !ips.empty()) {
    IoError refused = own_listener_refusal(destination);
    VLOG_WARN(kTarget, "{}", refused);
    co_return vorn::err(std::move(refused));
  }

  // A concurrency of 0 is treated as 1. For example, 5 addresses at concurrency 2 are dialed as
  // batches [0,1], [2,3], [4], each batch only after the previous one failed entirely.
  const std::size_t per_batch = std::max<std::size_t>(settings.dial_concurrency, 1);
  std::optional<IoError> remembered;
  for (std::size_t at = 0; at < addresses.size(); at += per_batch) {
    std::span<const SocketAddr> batch(addresses.data() + at,
                                      std::min(per_batch, addresses.size() - at));
    IoResult<Attempt> won = co_await dial_batch(batch, settings);
    if (won) {
      co_return DialedStream{std::make_unique<TcpStream>(std::move(*won->socket)),
                             won->address.ip};
    }
    const IoError& last = won.error();
    // Each failed batch overwrites the remembered error, so the final error keeps the kind of the
    // last batch's last failure.
    remembered = IoError(last.kind(), vorn::format("all attempts failed, last error: {}", last));
  }
  if (remembered) co_return vorn::err(std::move(*remembered));
  co_return vorn::err(IoError::invalid_input("could not resolve to any address"));
}

// The inbound stream is not used. The dialed socket replaces it as the outbound side.
asio::awaitable<IoResult<StreamOutcome>> DirectOutbound::handle_stream(
    Session session, ProxyStream& /*inbound*/, std::shared_ptr<DnsClient> dns) {
  IoResult<DialedStream> dialed = co_await new_tcp_stream(session.destination, dns, settings_);
  if (!dialed) co_return vorn::err(std::move(dialed).error());
  ConnectedStream connected{std::move(dialed->stream), std::nullopt};
  if (const SocksAddr::Domain* domain = session.destination.domain()) {
    // Only a domain destination reports the working IP back to the DNS client and records it as
    // connected_ip; for a literal IP, connected_ip stays empty.
    if (dns) dns->promote_connected_address(domain->name, dialed->connected);
    connected.connected_ip = dialed->connected;
  }
  co_return StreamOutcome(std::move(connected));
}

// A literal IP destination gets a socket of that IP's family wrapped as a plain datagram. A domain
// destination gets a socket bound from unspecified_bind_addr(), wrapped with the source,
// destination and DNS client.
asio::awaitable<IoResult<DatagramOutcome>> DirectOutbound::handle_datagram(
    Session session, std::shared_ptr<DnsClient> dns) {
  auto ex = co_await asio::this_coro::executor;
  if (const SocketAddr* ip = session.destination.socket_addr()) {
    IoResult<asio::ip::udp::socket> socket = new_udp_socket(ex, *ip, settings_.binds);
    if (!socket) co_return vorn::err(std::move(socket).error());
    co_return DatagramOutcome{std::make_unique<StdOutboundDatagram>(std::move(*socket)), {}};
  }
  IoResult<asio::ip::udp::socket> socket =
      new_udp_socket(ex, unspecified_bind_addr(), settings_.binds);
  if (!socket) co_return vorn::err(std::move(socket).error());
  co_return DatagramOutcome{
      std::make_unique<DomainAssociatedOutboundDatagram>(
          std::move(*socket), session.source, session.destination, std::move(dns)),
      {}};
}

}  // namespace brimlet
