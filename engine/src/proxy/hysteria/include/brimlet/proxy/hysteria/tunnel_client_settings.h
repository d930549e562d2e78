// Every timing and tunable of the tunnel client, with the values it runs with in the field.
// Tests shrink the timings instead of sleeping.
//
//   TunnelClientSettings s;                        // production: the system trust store
//   s.verifier = *NodeCertificateVerifier::with_roots(test_ca_pem);
//   s.backoff_unit = 50ms;                         // reconnects after 200, 400, 500 ms
//   install_tunnel_client(std::move(s));
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brimlet/config/option.h"
#include "brimlet/proxy/hysteria/node_certificate_verifier.h"
#include "brimlet/session.h"

namespace brimlet::hysteria {

using Duration = std::chrono::steady_clock::duration;

struct TunnelClientSettings {
  // Checks every server certificate; empty: the system trust store, loaded when the client is
  // built.
  std::shared_ptr<const NodeCertificateVerifier> verifier;

  // Node links: the QUIC handshake, then the wait for the authentication's response head (a
  // node that never answers must not hold the connection loop).
  Duration handshake_timeout = std::chrono::seconds(6);
  Duration auth_timeout = std::chrono::seconds(6);
  // The node links' transport: idle timeout and keep-alive interval.
  Duration node_idle_timeout = std::chrono::seconds(8);
  Duration node_keep_alive = std::chrono::seconds(3);
  // The node links' congestion controller: Brutal at the upload rate. Cubic only for the
  // benchmark that compares the two.
  enum class Congestion { kBrutal, kCubic };
  Congestion node_congestion = Congestion::kBrutal;

  // Reconnect delays after the n-th failure in a row are min(2 << min(n, 5), 10) units:
  // 4, 8, 10, 10 ... seconds.
  Duration backoff_unit = std::chrono::seconds(1);
  // How long a stream open waits for the first pool ("连接仍不可用").
  Duration first_pool_wait = std::chrono::seconds(30);
  // Opening one stream on a pooled connection, and writing a stream's request header.
  Duration open_bi_timeout = std::chrono::seconds(3);
  Duration header_write_timeout = std::chrono::seconds(3);
  // After a node switch, old connections may finish their streams for this long.
  Duration switch_grace = std::chrono::seconds(5);
  // With fastest mode on and no target yet, how long the connection loop waits for the
  // first probe pass.
  Duration first_probe_wait = std::chrono::seconds(5);

  // Half-close timeouts of the TCP relay (engine settings TCP_UPLINK_TIMEOUT and
  // TCP_DOWNLINK_TIMEOUT).
  Duration tcp_uplink_timeout = std::chrono::seconds(option::TCP_UPLINK_TIMEOUT());
  Duration tcp_downlink_timeout = std::chrono::seconds(option::TCP_DOWNLINK_TIMEOUT());

  // UDP to port 443 goes through the tunnel only to public DNS services: these
  // DNS-over-HTTPS hosts (and their subdomains), the well-known resolver addresses, and any
  // domain that contains the exempt host.
  std::vector<std::string> doh_hosts = {
      "dns.google",          "cloudflare-dns.com",   "one.one.one.one", "dns.quad9.net",
      "doh.opendns.com",     "dns.adguard-dns.com",  "doh.pub",         "dns.alidns.com",
      "doh.360.cn",          "dns.nextdns.io",       "doh.cleanbrowsing.org"};
  std::string exempt_host = "vornvpn.com";

  // Cluster mode: how long a lost member waits before each reconnect, and the seed of the
  // member shuffle (nothing: the wall clock's nanoseconds).
  Duration member_reconnect_delay = std::chrono::seconds(5);
  std::optional<std::uint64_t> shuffle_seed;

  // Fastest mode: one probe's handshake limit and its link's idle timeout, and the time
  // between probe passes.
  Duration probe_timeout = std::chrono::seconds(3);
  Duration probe_idle_timeout = std::chrono::seconds(5);
  Duration reprobe_period = std::chrono::seconds(120);

  // The link to the API server: its handshake, transport, requests and liveness line.
  Duration api_handshake_timeout = std::chrono::seconds(10);
  Duration api_idle_timeout = std::chrono::seconds(8);
  Duration api_keep_alive = std::chrono::seconds(3);
  Duration api_request_timeout = std::chrono::seconds(30);
  Duration api_monitor_tick = std::chrono::seconds(20);
  // Where the API link resolves the API host (one A query), and how long it waits.
  SocketAddr dns_resolver{asio::ip::make_address_v4("8.8.8.8"), 53};
  Duration dns_timeout = std::chrono::seconds(5);
};

}  // namespace brimlet::hysteria
