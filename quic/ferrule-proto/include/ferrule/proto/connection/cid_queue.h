// The connection IDs the peer issued to us (used as destination IDs), as a ring of five
// slots starting at the active one. The slot cursor + k holds sequence `offset` + k; only
// the ID we started with (sequence 0) has no reset token.
//
// Here: creation, the active ID and its replacement during the handshake. Inserting IDs
// from NEW_CONNECTION_ID and switching to the next one belong to the connection-ID
// handling and extend this class.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "ferrule/proto/connection_id.h"
#include "ferrule/proto/reset_token.h"

namespace ferrule::proto {

class CidQueue {
 public:
  static constexpr size_t kLen = 5;

  explicit CidQueue(const ConnectionId& initial) { slots_[0] = Slot{initial, std::nullopt}; }

  // The destination ID packets carry now.
  ConnectionId active() const;
  uint64_t active_seq() const { return offset_; }
  // The handshake replaces sequence 0 (the server's source ID, or a Retry's).
  void update_initial_cid(const ConnectionId& cid) { slots_[cursor_] = Slot{cid, std::nullopt}; }

 private:
  struct Slot {
    ConnectionId id;
    std::optional<ResetToken> reset_token;
  };
  std::array<std::optional<Slot>, kLen> slots_{};
  size_t cursor_ = 0;
  uint64_t offset_ = 0;
};

}  // namespace ferrule::proto
