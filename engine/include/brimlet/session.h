// What the engine knows about one connection or UDP flow: the `Session`, built by an inbound,
// read by the dispatcher and the router, and handed (as a copy) to the chosen outbound; and
// its destination, a `SocksAddr`: an IP socket address or a domain name with a port.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brimlet/io_error.h"

namespace brimlet {

// An IP socket address for TCP and UDP alike. An IPv6 address carries its scope id; flow
// information is always 0 in the engine and is not kept.
struct SocketAddr {
  asio::ip::address ip = asio::ip::address_v4::any();
  std::uint16_t port = 0;

  SocketAddr() = default;
  SocketAddr(asio::ip::address a, std::uint16_t p) : ip(std::move(a)), port(p) {}
  SocketAddr(const asio::ip::tcp::endpoint& ep) : ip(ep.address()), port(ep.port()) {}
  SocketAddr(const asio::ip::udp::endpoint& ep) : ip(ep.address()), port(ep.port()) {}

  bool is_v4() const { return ip.is_v4(); }
  asio::ip::tcp::endpoint tcp() const { return {ip, port}; }
  asio::ip::udp::endpoint udp() const { return {ip, port}; }

  // "1.2.3.4:80", "[2001:db8::1]:443", "[fe80::1%4]:53".
  std::string to_string() const;

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

// 0.0.0.0 port 0: the default source, local and destination address of a session.
const SocketAddr& unspecified_bind_addr();

class SocksAddr {
 public:
  static constexpr std::size_t kMaxDomainLength = 255;

  struct Domain {
    std::string name;  // at most 255 bytes; may be empty
    std::uint16_t port = 0;
    friend bool operator==(const Domain&, const Domain&) = default;
  };

  // Ip 0.0.0.0:0.
  SocksAddr() : v_(unspecified_bind_addr()) {}
  SocksAddr(SocketAddr ip) : v_(std::move(ip)) {}
  SocksAddr(asio::ip::address ip, std::uint16_t port) : v_(SocketAddr(std::move(ip), port)) {}
  SocksAddr(const asio::ip::tcp::endpoint& ep) : v_(SocketAddr(ep)) {}
  SocksAddr(const asio::ip::udp::endpoint& ep) : v_(SocketAddr(ep)) {}

  // A domain destination from a source that already keeps to 255 bytes (a fake-DNS domain, a
  // SOCKS5 domain). Texts from anywhere else go through `parse`.
  static SocksAddr domain(std::string name, std::uint16_t port) {
    SocksAddr a;
    a.v_ = Domain{std::move(name), port};
    return a;
  }

  // An IP literal (dotted-quad IPv4, or IPv6 without brackets or zone) gives Ip; any other
  // text shorter than 256 bytes gives Domain; a longer one fails with "domain too long"
  // (kind other).
  static IoResult<SocksAddr> parse(std::string_view text, std::uint16_t port);

  bool is_ip() const { return std::holds_alternative<SocketAddr>(v_); }
  bool is_domain() const { return std::holds_alternative<Domain>(v_); }
  // The alternatives; nullptr for the other one.
  const SocketAddr* socket_addr() const { return std::get_if<SocketAddr>(&v_); }
  const Domain* domain() const { return std::get_if<Domain>(&v_); }

  // The IP address of an Ip destination; nothing for a Domain.
  std::optional<asio::ip::address> ip() const;
  // A Domain's text, or an Ip's address text alone (no port, IPv6 without brackets).
  std::string host() const;
  std::uint16_t port() const;

  // "1.2.3.4:80", "[2001:db8::1]:443", "example.com:443".
  std::string to_string() const;
  // `Ip(1.2.3.4:80)` or `Domain("example.com", 443)`.
  std::string debug_string() const;

  friend bool operator==(const SocksAddr&, const SocksAddr&) = default;

 private:
  std::variant<SocketAddr, Domain> v_;
};

// Parses an IP address literal the way destinations are read: the shared reader's forms
// (vorn/ip_address.h), dotted-quad IPv4 or textual IPv6 on the whole text, no brackets, no zone.
std::optional<asio::ip::address> parse_ip_literal(std::string_view text);

// Addresses in the list form of log lines: "[1.2.3.4, 2001:db8::1]".
std::string address_list_text(const std::vector<asio::ip::address>& ips);

// The transport of a flow.
enum class Network : std::uint8_t { kTcp, kUdp };
// "tcp" or "udp".
std::string_view to_string(Network network);

// Inbound tags that the builders of sessions use.
inline constexpr std::string_view kTunInboundTag = "tun";
inline constexpr std::string_view kSocks5InboundTag = "socks5";
inline constexpr std::string_view kSocks4InboundTag = "socks4";
inline constexpr std::string_view kHttpProxyInboundTag = "http-proxy";
inline constexpr std::string_view kInternalInboundTag = "internal";

// One connection or UDP flow. A plain value: copying it copies everything.
struct Session {
  Network network = Network::kTcp;
  SocketAddr source = unspecified_bind_addr();      // who opened the flow
  SocketAddr local_addr = unspecified_bind_addr();  // where the inbound accepted it
  SocksAddr destination;                            // where it is to go
  std::string inbound_tag;
  std::string outbound_tag;  // filled by the dispatcher on the copy it hands to the outbound

  friend bool operator==(const Session&, const Session&) = default;
};

}  // namespace brimlet
