// A local connection ID the endpoint issued for a connection: what a NEW_CONNECTION_ID
// frame announces.
#pragma once

#include <cstdint>

#include "ferrule/proto/connection_id.h"
#include "ferrule/proto/reset_token.h"

namespace ferrule::proto {

struct IssuedCid {
  uint64_t sequence = 0;
  ConnectionId id;
  ResetToken reset_token;
  friend bool operator==(const IssuedCid&, const IssuedCid&) = default;
};

}  // namespace ferrule::proto
