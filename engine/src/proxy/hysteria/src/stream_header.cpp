/*
 * Builds the header that opens a tunnel stream: the request kind, then the address length, both as
 * variable-length integers, then the address bytes.
 */
#include "stream_header.h"

#include "ferrule/proto/coding.h"

namespace brimlet::hysteria {

std::string destination_text(const SocksAddr& destination) { return destination.to_string(); }

std::vector<std::uint8_t> request_header(std::uint64_t kind, std::string_view address) {
  std::vector<std::uint8_t> out;
  out.reserve(address.size() + 10);
  ferrule::proto::write_var(out, kind);
  ferrule::proto::write_var(out, address.size());
  out.insert(out.end(), address.begin(), address.end());
  return out;
}

}  // namespace brimlet::hysteria
