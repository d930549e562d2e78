// Where a client keeps the address-validation tokens that servers hand out in NEW_TOKEN
// frames, keyed by server name, so that the next connection to that server can present
// one in its Initial packets. Shared by every connection made from one client
// configuration and used from any thread: implementations serialise their own access.
#pragma once

#include "ferrule/proto/bytes.h"

#include <optional>
#include <string_view>

namespace ferrule::proto {

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  virtual void insert(std::string_view server_name, Bytes token) = 0;
  // Removes and returns one token for the server, if any.
  virtual std::optional<Bytes> take(std::string_view server_name) = 0;
};

}  // namespace ferrule::proto
