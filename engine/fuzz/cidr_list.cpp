// Address ranges from configuration text: `IpCidr::parse` on the whole input and
// `parse_cidr_list` on it as a comma-separated list. What parses is a masked range of its
// family's width that contains its own address and prints back to itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "brimlet/config/domain_rule.h"

namespace {

void check(const brimlet::IpCidr& r) {
  const unsigned width = r.address.is_v4() ? 32 : 128;
  if (r.prefix > width) __builtin_trap();
  if (!(r.masked() == r)) __builtin_trap();
  if (!r.contains(r.address)) __builtin_trap();
  std::optional<brimlet::IpCidr> again = brimlet::IpCidr::parse(r.to_string());
  if (!again || !(*again == r)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (std::optional<brimlet::IpCidr> one = brimlet::IpCidr::parse(text)) check(*one);
  for (const brimlet::IpCidr& r : brimlet::parse_cidr_list(text)) check(r);
  return 0;
}
