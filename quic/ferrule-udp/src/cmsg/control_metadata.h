// Control messages: decoding what the kernel reports about a received datagram, and writing
// the ones a send carries.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "ferrule/udp/recv_info.h"

namespace ferrule::udp {

// Room for every control message one datagram may carry either way: traffic class, packet
// info of both families and the GRO segment size (Linux headers are 16 bytes, so more than
// the 88 bytes a 12-byte header needs).
inline constexpr size_t kControlLen = 128;

struct alignas(cmsghdr) ControlBuffer {
  uint8_t bytes[kControlLen];
};

// What the control messages of one received datagram say.
struct ControlMetadata {
  uint8_t ecn_bits = 0;
  std::optional<proto::IpAddr> dst_ip;
  std::optional<uint32_t> interface_index;
  // The GRO segment size when the kernel coalesced datagrams.
  std::optional<size_t> stride;

  // Folds in one control message; unknown ones are ignored.
  void decode(const cmsghdr& cmsg);
  // Walks every control message of `msg`.
  static ControlMetadata decode_all(const msghdr& msg);
};

// Appends control messages to a send's buffer.
class Encoder {
 public:
  Encoder(msghdr& msg, ControlBuffer& buffer);
  // False (and nothing written) when the buffer has no room left: a sizing mistake, logged.
  bool push(int level, int type, const void* data, size_t len);
  template <class T>
  bool push(int level, int type, const T& value) {
    return push(level, type, &value, sizeof value);
  }
  // Sets the message's control length to the bytes used (no control buffer when none).
  void finish();

 private:
  msghdr& msg_;
  cmsghdr* next_;
  size_t used_ = 0;
};

}  // namespace ferrule::udp
