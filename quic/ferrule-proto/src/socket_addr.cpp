#include "ferrule/proto/socket_addr.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace ferrule::proto {

IpAddr IpAddr::v4(std::array<uint8_t, 4> ip) {
  IpAddr a;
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
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(v4_ ? AF_INET : AF_INET6, ip_.data(), buf, sizeof buf);
  return buf;
}

IpAddr SocketAddr::ip_addr() const {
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
  std::string host;
  std::string_view port_text;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    v6 = true;
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty()) {
    return std::nullopt;
  }
  if (v6) {
    std::array<uint8_t, 16> ip;
    if (inet_pton(AF_INET6, host.c_str(), ip.data()) != 1) return std::nullopt;
    return SocketAddr::v6(ip, port);
  }
  std::array<uint8_t, 4> ip;
  if (inet_pton(AF_INET, host.c_str(), ip.data()) != 1) return std::nullopt;
  return v4(ip, port);
}

std::string SocketAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(is_v4() ? AF_INET : AF_INET6, ip_.data(), buf, sizeof buf);
  std::string out = is_v4() ? std::string(buf) : "[" + std::string(buf) + "]";
  return out + ":" + std::to_string(port_);
}

}  // namespace ferrule::proto
