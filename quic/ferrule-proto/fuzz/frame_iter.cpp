// The frame iterator on arbitrary payloads. Every decoded frame must survive a round trip
// through its encoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ferrule/proto/frame.h"

using namespace ferrule::proto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto it = Iter::make(Bytes::copy_from(std::span<const uint8_t>(data, size)));
  if (!it) return 0;
  FrameStats stats;
  while (auto item = it->next()) {
    if (!*item) {
      (void)item->error().to_transport_error().to_string();
      break;
    }
    const Frame& f = **item;
    stats.record(f);
    (void)f.ty().to_string();
    const std::string text = f.debug_string();  // walks ACK ranges as well

    std::vector<uint8_t> wire;
    encode_frame(f, wire);
    auto again = Iter::make(Bytes(std::move(wire)));
    if (!again) std::abort();
    auto back = again->next();
    if (!back || !*back || (**back).debug_string() != text) std::abort();
  }
  return 0;
}
