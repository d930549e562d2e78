// The direct outbound ("Direct"): reaches destinations over the machine's own network. TCP
// destinations are resolved and dialled in batches (order, parallelism and per-attempt
// timeout from the engine settings); UDP sessions get the direct datagram associations of
// proxy/datagram.h.
//
//   auto direct = std::make_shared<DirectOutbound>();          // settings from the environment
//   auto tcp = co_await new_tcp_stream(dest, dns, DirectSettings{});
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <random>
#include <vector>

#include "brimlet/config/option.h"
#include "brimlet/io_error.h"
#include "brimlet/outbound.h"
#include "brimlet/proxy/own_listeners.h"
#include "brimlet/proxy/tcp_stream.h"
#include "brimlet/session.h"

namespace brimlet {

class DnsClient;

struct DirectSettings {
  std::chrono::steady_clock::duration dial_timeout =
      std::chrono::seconds(option::OUTBOUND_DIAL_TIMEOUT());
  // Attempts in flight at once; 0 counts as 1.
  std::size_t dial_concurrency = option::OUTBOUND_DIAL_CONCURRENCY();
  option::DialOrder dial_order = option::OUTBOUND_DIAL_ORDER();
  std::vector<option::OutboundBind> binds = option::OUTBOUND_BINDS();
  // The engine's local proxies: addresses that reach them are never dialled.
  std::shared_ptr<const OwnListeners> own_listeners;
};

// The dial order: ordered keeps `ips`; random shuffles all; partial-random keeps the first
// first and shuffles the rest.
std::vector<asio::ip::address> order_addresses(std::vector<asio::ip::address> ips,
                                               option::DialOrder order, std::mt19937_64& rng);

struct DialedStream {
  std::unique_ptr<TcpStream> stream;
  asio::ip::address connected;  // the address that answered
};

// Resolves `destination` (a domain through the system resolver, `dns->direct_lookup`) and
// dials the addresses in batches of `dial_concurrency`: the first attempt of a batch to
// connect wins and the others are cancelled. Addresses of the engine's own proxies are left
// out. Fails with "resolve address failed: {}", "all attempts failed, last error: {}",
// "could not resolve to any address", or `own_listener_refusal` when nothing else was left.
asio::awaitable<IoResult<DialedStream>> new_tcp_stream(const SocksAddr& destination,
                                                       std::shared_ptr<DnsClient> dns,
                                                       const DirectSettings& settings);

class DirectOutbound final : public OutboundHandler {
 public:
  explicit DirectOutbound(DirectSettings settings = {}, std::string tag = std::string(kDirectTag))
      : OutboundHandler(std::move(tag)), settings_(std::move(settings)) {}

  OutboundKind kind() const override { return OutboundKind::kDirect; }

  // Dials the destination; `inbound` is left alone for the dispatcher to relay. After a
  // domain dial the resolver is told which address answered.
  asio::awaitable<IoResult<StreamOutcome>> handle_stream(Session session, ProxyStream& inbound,
                                                         std::shared_ptr<DnsClient> dns) override;

  // A domain destination gets a DomainAssociatedOutboundDatagram on a socket for 0.0.0.0;
  // an IP destination a StdOutboundDatagram on a socket of its family.
  asio::awaitable<IoResult<DatagramOutcome>> handle_datagram(
      Session session, std::shared_ptr<DnsClient> dns) override;

  const DirectSettings& settings() const { return settings_; }

 private:
  DirectSettings settings_;
};

}  // namespace brimlet
