/*
 * Collects datagrams from a UdpSocketState, kBatchSize buffers per recv, waiting in poll whenever
 * a read would block, and splits each message into stride-sized datagrams that all carry the
 * message's RecvInfo. A batch can push it past count, so more than count may come back.
 */
#include "support/receive.h"

#include "support/loopback.h"

namespace ferrule::udp::testing {

std::vector<Datagram> receive_datagrams(UdpSocketState& state, size_t count, size_t buf_size) {
  std::vector<Datagram> out;
  std::vector<std::vector<uint8_t>> storage(kBatchSize, std::vector<uint8_t>(buf_size));
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<RecvInfo> infos(kBatchSize);
  while (out.size() < count) {
    auto n = state.recv(bufs, infos);
    if (!n) {
      // Any error other than would-block, or a wait that times out, ends the loop and returns
      // fewer than count.
      if (!n.error().is_would_block() || !wait_readable(state.fd())) break;
      continue;
    }
    for (size_t i = 0; i < *n; ++i) {
      const RecvInfo& info = infos[i];
      for (size_t off = 0; off < info.len; off += info.stride) {
        // The last piece may be short: len 2500 with stride 1200 gives 1200, 1200 and 100.
        size_t len = std::min(info.stride, info.len - off);
        out.push_back({{storage[i].begin() + off, storage[i].begin() + off + len}, info});
      }
    }
  }
  return out;
}

}  // namespace ferrule::udp::testing
