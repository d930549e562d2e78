// A UDP peer address as the protocol core sees it: an IPv4 or IPv6 address and a port.
// A plain value (no socket calls); the UDP layer converts to and from sockaddr.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ferrule::proto {

// An IPv4 or IPv6 address without a port (the local address a datagram is sent from).
class IpAddr {
 public:
  constexpr IpAddr() = default;
  static IpAddr v4(std::array<uint8_t, 4> ip);
  static IpAddr v6(std::array<uint8_t, 16> ip);

  bool is_v4() const { return v4_; }
  // 4 bytes for IPv4, 16 for IPv6, in network order.
  std::span<const uint8_t> bytes() const { return {ip_.data(), v4_ ? size_t{4} : size_t{16}}; }
  std::string to_string() const;

  friend bool operator==(const IpAddr&, const IpAddr&) = default;

 private:
  bool v4_ = true;
  std::array<uint8_t, 16> ip_{};
};

class SocketAddr {
 public:
  enum class Family : uint8_t { kV4, kV6 };

  constexpr SocketAddr() = default;
  static SocketAddr v4(std::array<uint8_t, 4> ip, uint16_t port);
  static SocketAddr v6(std::array<uint8_t, 16> ip, uint16_t port, uint32_t scope_id = 0);
  // "192.0.2.1:443" or "[2001:db8::1]:443".
  static std::optional<SocketAddr> parse(std::string_view text);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::kV4; }
  // 4 bytes for IPv4, 16 for IPv6, in network order.
  std::span<const uint8_t> ip() const { return {ip_.data(), is_v4() ? size_t{4} : size_t{16}}; }
  uint16_t port() const { return port_; }
  uint32_t scope_id() const { return scope_id_; }
  IpAddr ip_addr() const;

  std::string to_string() const;

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
  friend auto operator<=>(const SocketAddr&, const SocketAddr&) = default;

 private:
  Family family_ = Family::kV4;
  std::array<uint8_t, 16> ip_{};
  uint16_t port_ = 0;
  uint32_t scope_id_ = 0;
};

}  // namespace ferrule::proto
