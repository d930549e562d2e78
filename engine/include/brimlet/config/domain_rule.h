// The routing rules as configuration: what `brimlet_start` assembles from its arguments and
// the router turns into conditions (router.h). Plain values.
#pragma once

#include <asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brimlet {

// An address range: an address and a prefix length (at most 32 for IPv4, 128 for IPv6 when
// parsed; a larger length compares the whole address).
struct IpCidr {
  asio::ip::address address;
  std::uint8_t prefix = 0;

  // "address/prefix": an IPv4 or IPv6 literal, "/", and a decimal prefix length (an optional
  // leading '+') within the family's width. Host bits are cleared. Nothing for anything else.
  static std::optional<IpCidr> parse(std::string_view text);

  // Whether `ip` (same family) lies in the range; 0 matches every address of the family.
  bool contains(const asio::ip::address& ip) const;
  // The same range with the bits behind the prefix cleared.
  IpCidr masked() const;

  // "10.0.0.0/8", "2001:db8::/32".
  std::string to_string() const;
  friend bool operator==(const IpCidr&, const IpCidr&) = default;
};

// The direct ranges of a comma-separated configuration text, in input order: pieces are
// trimmed, empty ones skipped, and every piece that does not parse is skipped with the
// warning "[BrimletConfig] 无法解析 CIDR: {}".
std::vector<IpCidr> parse_cidr_list(std::string_view text);

struct DomainKeywordRule {
  std::string keyword;
  friend bool operator==(const DomainKeywordRule&, const DomainKeywordRule&) = default;
};
struct IpExactRule {
  asio::ip::address address;
  friend bool operator==(const IpExactRule&, const IpExactRule&) = default;
};
struct GeoIpRule {
  std::string path;          // the MaxMind DB file
  std::string country_code;  // compared ignoring ASCII case
  friend bool operator==(const GeoIpRule&, const GeoIpRule&) = default;
};
struct SmartRule {
  friend bool operator==(const SmartRule&, const SmartRule&) = default;
};
struct IpCidrListRule {
  std::vector<IpCidr> ranges;
  friend bool operator==(const IpCidrListRule&, const IpCidrListRule&) = default;
};

using ConditionKind =
    std::variant<DomainKeywordRule, IpExactRule, GeoIpRule, SmartRule, IpCidrListRule>;

struct RoutingRule {
  std::string target;  // outbound tag
  ConditionKind condition;
  friend bool operator==(const RoutingRule&, const RoutingRule&) = default;
};

}  // namespace brimlet
