// The one reader of IP address literals: every module that takes an address as text (start
// options, configuration, the API server's host, a node's address) reads it here, so that no
// two places take the same text for different addresses. It reads the whole text: a NUL, a
// line break or any other byte that has no place in a literal makes the text none, never an
// end of it. What is written back out (a file, a program's argument, another module's text)
// is the parsed address printed again, never the text it came from.
//
//   auto a = IpAddress::parse("2001:DB8:0::1");   // a->to_string() == "2001:db8::1"
//   IpAddress::parse("10.0.0.53\0\nsearch x"sv);   // none
//   IpAddress::parse_v4("::1");                   // none: only a dotted quad
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorn {

class IpAddress {
 public:
  enum class Family : std::uint8_t { kV4, kV6 };

  // The longest text that can be a literal ("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255").
  static constexpr std::size_t kMaxTextLength = 45;

  // An IPv4 dotted quad (four decimal parts 0-255, no leading zeros: "1.2.3.4", not "1.2.3",
  // "01.2.3.4" or "0x7f.0.0.1") or an IPv6 address in its text forms (RFC 4291 section 2.2,
  // a dotted quad as its last 32 bits included). No brackets, no zone ("fe80::1%eth0"), no
  // white space around or inside, no prefix length: the text is that and nothing more, or
  // none.
  static std::optional<IpAddress> parse(std::string_view text);
  // The same, taking only an IPv4 dotted quad.
  static std::optional<IpAddress> parse_v4(std::string_view text);

  static IpAddress v4(const std::array<std::uint8_t, 4>& bytes);
  static IpAddress v6(const std::array<std::uint8_t, 16>& bytes);
  // An IPv4 address from its 32-bit number in host order (the first byte is the highest).
  static IpAddress v4_from_number(std::uint32_t number);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::kV4; }
  bool is_v6() const { return family_ == Family::kV6; }
  // In network order: 4 bytes or 16.
  std::span<const std::uint8_t> bytes() const { return {bytes_.data(), is_v4() ? std::size_t{4} : std::size_t{16}}; }
  std::array<std::uint8_t, 4> v4_bytes() const { return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]}; }
  const std::array<std::uint8_t, 16>& v6_bytes() const { return bytes_; }
  // An IPv4 address as its 32-bit number in host order.
  std::uint32_t v4_number() const {
    return std::uint32_t{bytes_[0]} << 24 | std::uint32_t{bytes_[1]} << 16 | std::uint32_t{bytes_[2]} << 8 | bytes_[3];
  }

  // The canonical text: a dotted quad, or IPv6 in lower case with the longest run of zero
  // groups shortened to "::" (RFC 5952). parse() reads it back as the same address.
  std::string to_string() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;

 private:
  Family family_ = Family::kV4;
  std::array<std::uint8_t, 16> bytes_{};  // an IPv4 address in the first 4, the rest zero
};

}  // namespace vorn
