#include "brimlet/proxy/own_listeners.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "vorn/ascii_text.h"
#include "vorn/format.h"

namespace brimlet {

namespace {

// An IPv4-mapped IPv6 address is the IPv4 one: a dual-stack socket connects to it.
asio::ip::address unmapped(const asio::ip::address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  }
  return ip;
}

bool is_local_form(const asio::ip::address& ip) { return ip.is_loopback() || ip.is_unspecified(); }

// "localhost", "LOCALHOST.", "a.localhost": names that resolve to the local host only.
bool is_localhost_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  constexpr std::string_view kLocalhost = "localhost";
  if (name.size() < kLocalhost.size()) return false;
  const std::string_view tail = name.substr(name.size() - kLocalhost.size());
  if (!vorn::ascii_iequals(tail, kLocalhost)) return false;
  return name.size() == kLocalhost.size() || name[name.size() - kLocalhost.size() - 1] == '.';
}

// The address a name stands for without a lookup: an IP literal (an IPv6 one also in
// brackets), or an IPv4 number in a form the system resolver reads (inet_aton: "127.1",
// "0x7f000001", "2130706433").
std::optional<asio::ip::address> numeric_host(std::string_view name) {
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (std::optional<asio::ip::address> ip = parse_ip_literal(name)) return ip;
  const std::string text(name);
  in_addr v4{};
  if (::inet_aton(text.c_str(), &v4) == 1) {
    return asio::ip::address_v4(ntohl(v4.s_addr));
  }
  return std::nullopt;
}

}  // namespace

void OwnListeners::add(const SocketAddr& listening) {
  std::lock_guard lock(mutex_);
  listening_.push_back(SocketAddr(unmapped(listening.ip), listening.port));
}

bool OwnListeners::reached_by(const SocketAddr& to) const {
  const asio::ip::address ip = unmapped(to.ip);
  std::lock_guard lock(mutex_);
  return std::any_of(listening_.begin(), listening_.end(), [&](const SocketAddr& l) {
    return l.port == to.port && (is_local_form(ip) || l.ip == ip);
  });
}

bool OwnListeners::reached_by(const SocksAddr& destination) const {
  if (const SocketAddr* ip = destination.socket_addr()) return reached_by(*ip);
  const std::string& name = destination.domain()->name;
  if (is_localhost_name(name)) {
    return reached_by(SocketAddr(asio::ip::address_v4::loopback(), destination.port()));
  }
  if (std::optional<asio::ip::address> ip = numeric_host(name)) {
    return reached_by(SocketAddr(*ip, destination.port()));
  }
  return false;
}

IoError own_listener_refusal(const SocksAddr& destination) {
  return IoError(IoErrorKind::kPermissionDenied,
                 vorn::format("拒绝连接到本机代理自身的监听地址: {}", destination));
}

}  // namespace brimlet
