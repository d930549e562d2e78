// What a TUN device opened with IFF_VNET_HDR reads and writes: each frame is a virtio_net_hdr
// and an IP packet that may be a GSO super-packet (up to 64 KiB, one set of headers) or may
// carry a checksum still to be computed. The engine takes only plain, MTU-sized packets with
// correct checksums, so reads are split here and writes of consecutive TCP segments are
// merged back into one super-packet, which saves a syscall and a trip through the kernel's
// stack per segment.
//
//   std::vector<Packet> packets;
//   split_offloaded(frame, packets);                 // device to engine
//   std::vector<DeviceWrite> writes;
//   plan_writes(batch, writes);                      // engine to device
//   for (auto& w : writes) writev(fd, iov, gather(w, batch, iov));
#pragma once

#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "vorn/network_extension/packet_flow.h"

namespace vorn::ne {

// The kernel's virtio_net_hdr, in host byte order as a TUN device without TUNSETVNETBE uses it.
inline constexpr std::size_t kVirtioHeaderSize = 10;

struct VirtioHeader {
  std::uint8_t flags = 0;
  std::uint8_t gso_type = 0;
  std::uint16_t hdr_len = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;

  static VirtioHeader parse(std::span<const std::uint8_t, kVirtioHeaderSize> bytes);
  void write(std::span<std::uint8_t, kVirtioHeaderSize> bytes) const;
};

// The ones' complement sum of `bytes` (RFC 1071) added to `sum`, not folded.
std::uint32_t checksum_add(std::uint32_t sum, std::span<const std::uint8_t> bytes);
// `sum` folded to 16 bits, not inverted.
std::uint16_t checksum_fold(std::uint32_t sum);

// Appends the IP packets that `frame` (a virtio_net_hdr, then the packet) carries to `out`:
// a GSO packet as one packet per segment with lengths, identifiers, sequence numbers, flags
// and every checksum fixed; a packet that needs its checksum with it computed. `take` gives
// the buffer for each packet (an empty vector; its capacity is reused), a fresh vector when
// empty. False, with nothing appended, for a frame that cannot be taken apart.
using PacketSource = std::function<Packet()>;
bool split_offloaded(std::span<const std::uint8_t> frame, std::vector<Packet>& out, const PacketSource& take = {});

// One write to the device: `count` packets from `first` of a batch. A single packet goes with
// a zero virtio_net_hdr; a run of TCP segments as one GSO packet whose headers (the virtio
// header, then the first segment's IP and TCP headers with the run's length) are in `head`,
// followed by each segment's payload.
struct DeviceWrite {
  static constexpr std::size_t kMaxHead = kVirtioHeaderSize + 60 + 60;
  std::size_t first = 0;
  std::size_t count = 1;
  std::size_t header_size = 0;  // the IP and TCP headers each segment of a run starts with
  std::size_t head_size = kVirtioHeaderSize;
  std::array<std::uint8_t, kMaxHead> head{};
};

// The writes for `packets` in order: consecutive segments of one TCP connection (same
// addresses and ports, contiguous sequence numbers, the same headers but for PSH, each but the
// last with the first one's payload size) are merged; everything else is written alone.
void plan_writes(std::span<const Packet> packets, std::vector<DeviceWrite>& out);

// The iovecs of `write` into `iov` (room for 2 + write.count); returns how many.
std::size_t gather(const DeviceWrite& write, std::span<const Packet> packets, iovec* iov);

}  // namespace vorn::ne
