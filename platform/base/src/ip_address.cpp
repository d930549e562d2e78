#include "vorn/ip_address.h"

#include <arpa/inet.h>

#include <algorithm>

namespace vorn {

namespace {

bool is_literal_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton reads a C string: only a text that is all literal bytes, and short enough to be
  // one, is handed to it, NUL-terminated in a buffer of our own. Then it sees the whole text
  // and nothing past it.
  if (text.empty() || text.size() > kMaxTextLength || !std::all_of(text.begin(), text.end(), is_literal_byte)) {
    return std::nullopt;
  }
  std::array<char, kMaxTextLength + 1> buffer{};
  std::copy(text.begin(), text.end(), buffer.begin());
  IpAddress a;
  // A colon is in every IPv6 form and in no IPv4 one.
  a.family_ = text.find(':') == std::string_view::npos ? Family::kV4 : Family::kV6;
  if (::inet_pton(a.is_v4() ? AF_INET : AF_INET6, buffer.data(), a.bytes_.data()) != 1) return std::nullopt;
  return a;
}

std::optional<IpAddress> IpAddress::parse_v4(std::string_view text) {
  std::optional<IpAddress> a = parse(text);
  if (!a || !a->is_v4()) return std::nullopt;
  return a;
}

IpAddress IpAddress::v4(const std::array<std::uint8_t, 4>& bytes) {
  IpAddress a;
  std::copy(bytes.begin(), bytes.end(), a.bytes_.begin());
  return a;
}

IpAddress IpAddress::v4_from_number(std::uint32_t number) {
  return v4({static_cast<std::uint8_t>(number >> 24), static_cast<std::uint8_t>(number >> 16),
             static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number)});
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& bytes) {
  IpAddress a;
  a.family_ = Family::kV6;
  a.bytes_ = bytes;
  return a;
}

std::string IpAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(is_v4() ? AF_INET : AF_INET6, bytes_.data(), text, sizeof text);
  return text;
}

}  // namespace vorn
