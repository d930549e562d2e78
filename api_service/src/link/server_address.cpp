/*
 * Splits the server's "host:port" text into the host, the port and, for an address literal, the
 * parsed address. The bracketed form is cut at "]:" and the plain form at its last colon. The port
 * part never makes the parse fail.
 */
#include "link/server_address.h"

#include "vorn/async/ip_address.h"
#include "vorn/format.h"

namespace vorn::api {

namespace {

// Never fails: for example "+8443" gives 8443, while "", "8a" and "70000" give 443. Checking the
// bound after each digit also keeps long digit strings from overflowing `value`.
std::uint16_t parse_port(std::string_view text) {
  constexpr std::uint16_t kDefault = 443;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefault;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefault;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return kDefault;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

Result<ServerAddress, std::string> parse_server_host(std::string_view text) {
  auto invalid = [&] { return err(vorn::format("无效的地址格式: {}", text)); };
  ServerAddress out;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    // The colons of an IPv6 literal are inside its brackets; the port follows "]:".
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return invalid();
    // For "[::1]:8443", close is 4, the host is "::1" and the port text is "8443".
    out.host = std::string(text.substr(1, close - 1));
    if (out.host.empty()) return invalid();
    port_text = text.substr(close + 2);
    // Only an IPv6 address counts as a literal inside brackets.
    if (auto v6 = IpAddress::parse(out.host); v6 && v6->is_v6()) out.literal = to_asio_address(*v6);
    // Brackets around anything but an IPv6 address leave a host that no lookup accepts.
    if (!out.literal) out.host = std::string(text.substr(0, close + 1));
  } else {
    // Cutting at the last colon turns "a:b:443" into host "a:b". An unbracketed "::1:443" gives
    // host "::1", which is then looked up as a name because only IPv4 is tried below.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return invalid();
    out.host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
    if (auto v4 = IpAddress::parse_v4(out.host)) out.literal = to_asio_address(*v4);
  }
  // Catches the plain form with nothing before the colon, such as ":443".
  if (out.host.empty()) return invalid();
  out.port = parse_port(port_text);
  return out;
}

}  // namespace vorn::api
