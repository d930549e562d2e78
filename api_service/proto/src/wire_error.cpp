/*
 * Renders a WireError as text, giving the byte count for oversized or truncated frames and the
 * stored detail for undecodable input.
 */
#include "vorn/wire/wire_error.h"

namespace vorn::wire {

std::string WireError::message() const {
  switch (kind) {
    case Kind::too_large:
      return "message too large: " + std::to_string(size) + " bytes";
    case Kind::truncated:
      return "stream ended inside a frame after " + std::to_string(size) + " bytes";
    case Kind::undecodable:
      return detail;
  }
  return "wire error";
}

}  // namespace vorn::wire
