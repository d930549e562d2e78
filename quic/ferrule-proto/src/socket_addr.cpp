/*
 * IpAddr and SocketAddr are value types built from raw address bytes; a v6 socket address also
 * keeps a scope id. parse splits "host:port" text, requires brackets for IPv6 and forbids them for
 * IPv4, and leaves address parsing to vorn::IpAddress. to_string formats the address through the
 * same helper and adds brackets around IPv6 before the port.
 */
#include "ferrule/proto/socket_addr.h"

#include <charconv>
#include <cstring>

#include "vorn/ip_address.h"

namespace ferrule::proto {

IpAddr IpAddr::v4(std::array<uint8_t, 4> ip) {
  IpAddr a;
  // Copies only four bytes into ip_; the rest of the array is not touched.
  std::memcpy(a.ip_.data(), ip.data(), 4);
  return a;
}

IpAddr IpAddr::v6(std::array<uint8_t, 16> ip) {
  IpAddr a;
  a.v4_ = false;
  a.ip_ = ip;
  return a;
}

std::string IpAddr::to_string() const {
  return v4_ ? vorn::IpAddress::v4({ip_[0], ip_[1], ip_[2], ip_[3]}).to_string() : vorn::IpAddress::v6(ip_).to_string();
}

IpAddr SocketAddr::ip_addr() const {
  // Keeps only the address; the port and scope id are dropped.
  if (is_v4()) return IpAddr::v4({ip_[0], ip_[1], ip_[2], ip_[3]});
  return IpAddr::v6(ip_);
}

SocketAddr SocketAddr::v4(std::array<uint8_t, 4> ip, uint16_t port) {
  SocketAddr a;
  a.family_ = Family::kV4;
  std::memcpy(a.ip_.data(), ip.data(), 4);
  a.port_ = port;
  return a;
}

SocketAddr SocketAddr::v6(std::array<uint8_t, 16> ip, uint16_t port, uint32_t scope_id) {
  SocketAddr a;
  a.family_ = Family::kV6;
  a.ip_ = ip;
  a.port_ = port;
  a.scope_id_ = scope_id;
  return a;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    // The closing bracket must be followed directly by ':' and at least one more character. For
    // example, "[::1]:443" gives host "::1" and port "443".
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    v6 = true;
  } else {
    // Splits at the last colon. An unbracketed IPv6 text such as "::1:443" gives host "::1", which
    // the family check below then rejects.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The port must be non-empty, all digits and fit in 16 bits, so "99999" fails with out of range.
  // Port 0 is accepted.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty()) {
    return std::nullopt;
  }
  // An IPv6 address only in brackets, an IPv4 one only without.
  const std::optional<vorn::IpAddress> ip = vorn::IpAddress::parse(host);
  if (!ip || ip->is_v6() != v6) return std::nullopt;
  if (v6) return SocketAddr::v6(ip->v6_bytes(), port);
  return SocketAddr::v4(ip->v4_bytes(), port);
}

std::string SocketAddr::to_string() const {
  const std::string ip = ip_addr().to_string();
  // Only IPv6 text is put in brackets before ":port".
  return (is_v4() ? ip : "[" + ip + "]") + ":" + std::to_string(port_);
}

}  // namespace ferrule::proto
