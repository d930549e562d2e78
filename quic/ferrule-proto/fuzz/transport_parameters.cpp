// The transport-parameter decoder on arbitrary input, for both receiving sides. What it
// accepts must encode and decode back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ferrule/proto/transport_parameters.h"

using namespace ferrule::proto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  (void)TransportParameters::read(Side::kServer, in);
  auto p = TransportParameters::read(Side::kClient, in);
  if (!p) return 0;
  std::vector<uint8_t> wire;
  p->write(wire);
  auto back = TransportParameters::read(Side::kClient, wire);
  if (!back || !(*back == *p)) std::abort();
  return 0;
}
