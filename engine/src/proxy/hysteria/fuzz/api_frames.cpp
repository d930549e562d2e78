// What the API server sends the tunnel: a response stream (4-byte length, one message, at most
// 10 MiB) and a push stream (one message without a length). Any bytes give a message or an
// error, never a read outside them.
#include <cstddef>
#include <cstdint>
#include <span>

#include "vorn_api_mini_proto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace api = brimlet::hysteria::simple_vorn_quic_client;
  const std::span<const std::uint8_t> bytes(data, size);
  (void)api::parse_response(bytes, "client bidirectional stream 0");
  (void)api::pushed_node_list(bytes);
  return 0;
}
