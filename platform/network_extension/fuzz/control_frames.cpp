// The control socket's reader on whatever a peer may send: the bytes are cut into frames
// (in two pushes, at a point the input chooses) and every frame's JSON is decoded.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorn/network_extension/control_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = size > 0 ? data[0] % (size + 1) : 0;
  vorn::ne::FrameReader reader(64 * 1024);
  for (std::string_view part : {bytes.substr(0, cut), bytes.substr(cut)}) {
    reader.push(part);
    for (;;) {
      auto next = reader.next();
      if (!next) {
        if (next.error().ends_connection()) break;
        continue;
      }
      if (!*next) break;
      // What was read goes out again as a frame of its own.
      (void)vorn::ne::encode_frame(**next);
    }
  }
  (void)reader.finish();
  (void)vorn::ne::decode_message(bytes);
  return 0;
}
