// What a UI's request may become once parsed, judged from its bytes before they are parsed.
// Protobuf parses every member of the envelope whatever its type, and a field of 2 bytes may
// become an object of 200: so a request carries only what its type uses (the envelope's type,
// id and error, and that type's own payload), at most a limited number of list elements, and is
// charged what it will take once parsed, not what it took on the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "vorn/result.h"

namespace vorn::api {

struct RequestShape {
  // An upper bound of what the parsed envelope takes, its strings included.
  std::size_t decoded_bound = 0;
  // Whether it carries fields the schema does not know (dropped as it is parsed).
  bool saw_unknown = false;
  // Why the request is refused unparsed, with an error reply.
  std::optional<std::string> refusal;
  // With a refusal: the envelope's type and request id, for the reply.
  int type = 0;
  std::string request_id;
};

struct RequestLimits {
  // List elements (a statistics report's node speeds, a message's mentions) and unknown fields.
  std::size_t elements = 0;
  // What a request may take once parsed beyond its own bytes.
  std::size_t overhead = 0;
};

// Why not when the bytes are no valid encoding of an envelope (the connection ends, as for any
// frame that does not decode).
Result<RequestShape, std::string> shape_request(std::span<const std::uint8_t> body, const RequestLimits& limits);

}  // namespace vorn::api
