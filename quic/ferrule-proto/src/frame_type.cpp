/*
 * Renders a frame type value as its protocol name; all STREAM types 0x08 to 0x0f share one name,
 * as do both DATAGRAM types, and any other value prints as "<unknown" followed by the value in
 * lowercase hex.
 */
#include "ferrule/proto/frame_type.h"

#include "debug_text.h"

namespace ferrule::proto {

std::string FrameType::to_string() const {
  switch (v_) {
    case 0x00: return "PADDING";
    case 0x01: return "PING";
    case 0x02: return "ACK";
    case 0x03: return "ACK_ECN";
    case 0x04: return "RESET_STREAM";
    case 0x05: return "STOP_SENDING";
    case 0x06: return "CRYPTO";
    case 0x07: return "NEW_TOKEN";
    case 0x10: return "MAX_DATA";
    case 0x11: return "MAX_STREAM_DATA";
    case 0x12: return "MAX_STREAMS_BIDI";
    case 0x13: return "MAX_STREAMS_UNI";
    case 0x14: return "DATA_BLOCKED";
    case 0x15: return "STREAM_DATA_BLOCKED";
    case 0x16: return "STREAMS_BLOCKED_BIDI";
    case 0x17: return "STREAMS_BLOCKED_UNI";
    case 0x18: return "NEW_CONNECTION_ID";
    case 0x19: return "RETIRE_CONNECTION_ID";
    case 0x1a: return "PATH_CHALLENGE";
    case 0x1b: return "PATH_RESPONSE";
    case 0x1c: return "CONNECTION_CLOSE";
    case 0x1d: return "APPLICATION_CLOSE";
    case 0x1e: return "HANDSHAKE_DONE";
    case 0x1f: return "IMMEDIATE_ACK";
    case 0x30:
    case 0x31: return "DATAGRAM";
    case 0xaf: return "ACK_FREQUENCY";
    default:
      // The STREAM family is a range of values, so it is matched here rather than by case labels.
      if (v_ >= 0x08 && v_ <= 0x0f) return "STREAM";
      return "<unknown " + detail::hex_lower(v_, 2) + ">";
  }
}

}  // namespace ferrule::proto
