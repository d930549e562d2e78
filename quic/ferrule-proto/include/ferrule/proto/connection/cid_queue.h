// The connection IDs the peer issued to us (used as destination IDs), as a ring of five
// slots starting at the active one. The slot cursor + k holds sequence `offset` + k; only
// the ID we started with (sequence 0) has no reset token.
//
// The queue never aborts: IDs the peer retires or announces beyond the five slots are
// reported as errors for the connection to act on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "ferrule/proto/connection_id.h"
#include "ferrule/proto/range_set/range.h"
#include "ferrule/proto/reset_token.h"
#include "vorn/result.h"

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

  enum class InsertError : uint8_t {
    kRetired,       // the sequence number is below the active one
    kExceedsLimit,  // the ID would not fit into the five slots
  };
  // What switching IDs asks of the connection: retire these sequence numbers, and use
  // this reset token from now on (absent only if the queue lost track of it, which its
  // invariants rule out; no token is then better than a made-up one).
  struct Retired {
    Range sequences;
    std::optional<ResetToken> reset_token;
  };
  // One NEW_CONNECTION_ID frame. Nothing when the active ID stays; otherwise the
  // sequence numbers to retire and the new active ID's token.
  vorn::Result<std::optional<Retired>, InsertError> insert(uint64_t sequence, const ConnectionId& cid,
                                                          const ResetToken& reset_token,
                                                          uint64_t retire_prior_to);
  // Switches to the next known ID, if there is one.
  std::optional<Retired> next();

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
