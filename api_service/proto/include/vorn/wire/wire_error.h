// What can go wrong between bytes and envelopes. Callers put their own component tag in
// front of message() ("[local-ipc] message too large: 16777217 bytes").
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace vorn::wire {

struct WireError {
  enum class Kind {
    too_large,    // a frame or message over the limit of the side that must read it
    truncated,    // the stream ended inside a frame
    undecodable,  // the bytes are not a valid encoding of the expected message
  };

  Kind kind;
  // too_large: the announced or encoded length; truncated: the bytes of the unfinished
  // frame that had arrived.
  std::uint64_t size = 0;
  // undecodable: what did not fit.
  std::string detail;

  static WireError too_large(std::uint64_t length) { return {Kind::too_large, length, {}}; }
  static WireError truncated(std::uint64_t held) { return {Kind::truncated, held, {}}; }
  static WireError undecodable(std::string why) { return {Kind::undecodable, 0, std::move(why)}; }

  std::string message() const;
};

}  // namespace vorn::wire
