// The API link's reading of a DNS reply: any bytes give an address or one of the reply texts,
// never a read outside the datagram.
#include <cstddef>
#include <cstdint>
#include <span>

#include "dns_query.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)brimlet::hysteria::simple_vorn_quic_client::parse_a_reply(std::span<const std::uint8_t>(data, size));
  return 0;
}
