// Packet header decoding on arbitrary datagrams: the partial decode, the split of
// coalesced packets, header-protection removal and payload opening with Initial keys.
// The first input byte picks the local connection-ID length and the greasing flag.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ferrule/proto/crypto/packet_protection.h"
#include "ferrule/proto/packet.h"

using namespace ferrule::proto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t cid_len = data[0] % 21;
  const bool grease = data[0] & 0x80;
  static const uint32_t kVersions[] = {1, 0xff00001d};
  BytesMut datagram(std::vector<uint8_t>(data + 1, data + size));
  for (int guard = 0; guard < 64 && !datagram.empty(); ++guard) {
    auto split = PartialDecode::make(std::move(datagram), cid_len, kVersions, grease);
    if (!split) {
      (void)split.error().to_string();
      return 0;
    }
    PartialDecode& partial = split->packet;
    (void)partial.space();
    (void)partial.version();
    std::optional<crypto::Keys> keys;
    if (partial.is_initial()) {
      auto k = crypto::initial_keys(crypto::Variant::kV1, partial.dst_cid(), Side::kServer);
      if (k) keys = std::move(*k);
    }
    auto packet = std::move(partial).finish(keys ? keys->header.remote.get() : nullptr);
    if (packet) {
      (void)packet->reserved_bits_valid();
      if (auto number = packet->header.number(); number && keys) {
        uint64_t pn = number->expand(0);
        (void)keys->packet.remote->decrypt(pn, packet->header_data.span(), packet->payload);
      }
    }
    if (!split->rest) break;
    datagram = std::move(*split->rest);
  }
  return 0;
}
