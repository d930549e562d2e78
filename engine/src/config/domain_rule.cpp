/*
 * Parses and matches IP CIDR ranges: "address/prefix" text becomes an IpCidr with its host bits
 * cleared, contains compares the leading prefix bits of addresses of the same family, and
 * parse_cidr_list reads a comma-separated list, logging and skipping pieces that do not parse.
 */
#include "brimlet/config/domain_rule.h"

#include <array>
#include <charconv>

#include "vorn/ascii_text.h"
#include "brimlet/session.h"
#include "vorn/format.h"
#include "vorn/oslog/log.h"

namespace brimlet {

namespace {

constexpr const char* kTarget = "config";

// A decimal number that fits in 8 bits; one leading '+' is allowed, a sign alone is not.
std::optional<std::uint8_t> parse_u8(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Unsigned from_chars rejects '-', so "+24" gives 24 while "+", "-1" and "256" give nothing.
  if (ec != std::errc() || ptr != s.data() + s.size() || value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

// Keeps the top `prefix` bits of `bytes`.
template <std::size_t N>
std::array<unsigned char, N> mask_bytes(std::array<unsigned char, N> bytes, unsigned prefix) {
  for (std::size_t i = 0; i < N; ++i) {
    unsigned bit = static_cast<unsigned>(i) * 8;
    // Byte i holds bits 8i to 8i+7; for prefix 20, byte 2 keeps 4 bits, since 0xFF00 >> 4
    // truncated to a byte is 0xF0, and bytes past the prefix get 0x00.
    if (prefix >= bit + 8) continue;
    unsigned keep = prefix > bit ? prefix - bit : 0;
    bytes[i] &= static_cast<unsigned char>(0xFF00u >> keep);
  }
  return bytes;
}

template <std::size_t N>
bool prefix_equal(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b,
                  unsigned prefix) {
  return mask_bytes(a, prefix) == mask_bytes(b, prefix);
}

}  // namespace

std::optional<IpCidr> IpCidr::parse(std::string_view text) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<asio::ip::address> ip = parse_ip_literal(text.substr(0, slash));
  if (!ip) return std::nullopt;
  std::optional<std::uint8_t> prefix = parse_u8(text.substr(slash + 1));
  if (!prefix) return std::nullopt;
  if (*prefix > (ip->is_v4() ? 32 : 128)) return std::nullopt;
  return IpCidr{*ip, *prefix}.masked();
}

bool IpCidr::contains(const asio::ip::address& ip) const {
  // An IPv4 address never matches an IPv6 range or the reverse; prefix 0 matches every address of
  // the range's family.
  if (ip.is_v4() != address.is_v4()) return false;
  if (prefix == 0) return true;
  if (ip.is_v4()) {
    // Clamped because an IpCidr built directly can carry a larger prefix than parse allows.
    unsigned bits = prefix >= 32 ? 32 : prefix;
    return prefix_equal(ip.to_v4().to_bytes(), address.to_v4().to_bytes(), bits);
  }
  unsigned bits = prefix >= 128 ? 128 : prefix;
  return prefix_equal(ip.to_v6().to_bytes(), address.to_v6().to_bytes(), bits);
}

IpCidr IpCidr::masked() const {
  if (address.is_v4()) {
    return {asio::ip::address_v4(mask_bytes(address.to_v4().to_bytes(), prefix)), prefix};
  }
  return {asio::ip::address_v6(mask_bytes(address.to_v6().to_bytes(), prefix)), prefix};
}

std::string IpCidr::to_string() const { return vorn::format("{}/{}", address.to_string(), prefix); }

std::vector<IpCidr> parse_cidr_list(std::string_view text) {
  std::vector<IpCidr> ranges;
  std::size_t start = 0;
  // Each comma piece is trimmed and empty pieces are skipped, as for the DNS server list.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = vorn::trim_ascii(text.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    if (std::optional<IpCidr> cidr = IpCidr::parse(piece)) {
      ranges.push_back(*cidr);
    } else {
      VLOG_WARN(kTarget, "[BrimletConfig] 无法解析 CIDR: {}", piece);
    }
  }
  return ranges;
}

}  // namespace brimlet
