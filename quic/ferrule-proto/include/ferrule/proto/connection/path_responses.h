// PATH_RESPONSE frames owed to the peer: one per address that sent a PATH_CHALLENGE,
// answering the challenge from the highest packet number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "ferrule/proto/socket_addr.h"

namespace ferrule::proto {

class PathResponses {
 public:
  static constexpr size_t kMaxPathResponses = 16;

  // Remembers a challenge. An entry for the same address is replaced unless it came from
  // a higher packet number; a new address is only taken while fewer than 16 are waiting
  // (false when it was ignored).
  bool push(uint64_t packet_number, uint64_t token, const SocketAddr& remote);
  // The last queued response, when it answers an address other than `current_remote`.
  std::optional<std::pair<uint64_t, SocketAddr>> pop_off_path(const SocketAddr& current_remote);
  // The last queued response, when it answers `current_remote`.
  std::optional<uint64_t> pop_on_path(const SocketAddr& current_remote);
  bool empty() const { return pending_.empty(); }
  size_t size() const { return pending_.size(); }

 private:
  struct Entry {
    uint64_t packet_number;
    uint64_t token;
    SocketAddr remote;
  };
  std::vector<Entry> pending_;
};

}  // namespace ferrule::proto
