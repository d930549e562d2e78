/*
 * Renders a RecvInfo field by field, with ecn by codepoint name and optional fields as None or
 * Some(...).
 */
#include "ferrule/udp/recv_info.h"

#include "ecn_text.h"
#include "vorn/format.h"

namespace ferrule::udp {

std::string RecvInfo::debug_string() const {
  return vorn::format(
      "RecvInfo {{ addr: {}, len: {}, stride: {}, ecn: {}, dst_ip: {}, interface_index: {} }}",
      addr.to_string(), len, stride, ecn_debug(ecn), optional_debug(dst_ip),
      optional_debug(interface_index));
}

}  // namespace ferrule::udp
