/*
 * Produces the human-readable and debug text for transport error codes and for TransportError
 * values. Codes below the size of kNamed are looked up by position. Codes 0x100 to 0x1ff are
 * treated as handshake failures whose low byte is the detail, and every other code gets a generic
 * fallback. TransportError builds on the code's text and adds the frame and the reason when they
 * are present.
 */
#include "ferrule/proto/transport_error.h"

#include "debug_text.h"

namespace ferrule::proto {

namespace {

struct NamedCode {
  const char* name;
  const char* description;
};

// A position in this table is the numeric code, so entries must stay in code order with no gaps;
// for example, index 0x10 is NO_VIABLE_PATH.
const NamedCode kNamed[] = {
    {"NO_ERROR", "the connection is being closed abruptly in the absence of any error"},
    {"INTERNAL_ERROR",
     "the endpoint encountered an internal error and cannot continue with the connection"},
    {"CONNECTION_REFUSED", "the server refused to accept a new connection"},
    {"FLOW_CONTROL_ERROR", "received more data than permitted in advertised data limits"},
    {"STREAM_LIMIT_ERROR",
     "received a frame for a stream identifier that exceeded advertised the stream limit for "
     "the corresponding stream type"},
    {"STREAM_STATE_ERROR",
     "received a frame for a stream that was not in a state that permitted that frame"},
    {"FINAL_SIZE_ERROR",
     "received a STREAM frame or a RESET_STREAM frame containing a different final size to the "
     "one already established"},
    {"FRAME_ENCODING_ERROR", "received a frame that was badly formatted"},
    {"TRANSPORT_PARAMETER_ERROR",
     "received transport parameters that were badly formatted, included an invalid value, was "
     "absent even though it is mandatory, was present though it is forbidden, or is otherwise "
     "in error"},
    {"CONNECTION_ID_LIMIT_ERROR",
     "the number of connection IDs provided by the peer exceeds the advertised "
     "active_connection_id_limit"},
    {"PROTOCOL_VIOLATION",
     "detected an error with protocol compliance that was not covered by more specific error "
     "codes"},
    {"INVALID_TOKEN", "received an invalid Retry Token in a client Initial"},
    {"APPLICATION_ERROR",
     "the application or application protocol caused the connection to be closed during the "
     "handshake"},
    {"CRYPTO_BUFFER_EXCEEDED", "received more data in CRYPTO frames than can be buffered"},
    {"KEY_UPDATE_ERROR", "key update error"},
    {"AEAD_LIMIT_REACHED",
     "the endpoint has reached the confidentiality or integrity limit for the AEAD algorithm"},
    {"NO_VIABLE_PATH", "no viable network path exists"},
};

// There are seventeen entries, so codes 0 through 0x10 are named.
constexpr uint64_t kNamedCount = sizeof kNamed / sizeof kNamed[0];

}  // namespace

std::string Code::to_string() const {
  if (v_ < kNamedCount) return kNamed[v_].description;
  if (v_ >= 0x100 && v_ < 0x200) {
    // For example, 0x12a gives "error 42", which is the low byte in decimal.
    return "the cryptographic handshake failed: error " + std::to_string(v_ & 0xff);
  }
  return "unknown error";
}

std::string Code::debug_string() const {
  if (v_ < kNamedCount) return kNamed[v_].name;
  // The debug form prints the low byte in lowercase hex instead, so 0x12a shows 2a.
  if (v_ >= 0x100 && v_ < 0x200) return "Code::crypto(" + detail::hex_lower(v_ & 0xff, 2) + ")";
  // This is reached for 0x11 to 0xff and for 0x200 and above.
  return "Code(" + detail::hex_lower(v_) + ")";
}

std::string TransportError::to_string() const {
  std::string s = code.to_string();
  if (frame) s += " in " + frame->to_string();
  // An empty reason adds nothing, so a bare code gives just its description.
  if (!reason.empty()) s += ": " + reason;
  return s;
}

std::string TransportError::debug_string() const {
  // Every field is rendered, with Some(...) or None for the optional frame and crypto detail.
  std::string s = "Error { code: " + code.debug_string() + ", frame: ";
  s += frame ? "Some(" + frame->to_string() + ")" : "None";
  s += ", reason: \"" + reason + "\", crypto: ";
  s += crypto ? "Some(\"" + crypto->message + "\")" : "None";
  s += " }";
  return s;
}

}  // namespace ferrule::proto
