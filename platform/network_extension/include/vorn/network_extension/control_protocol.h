// What the host and the tunnel provider say to each other over the control socket. Each
// frame is a 4-byte big-endian length and one JSON object of that many bytes (at most
// `max_frame`), whose "type" names the message:
//
//   host → provider   {"type":"start"}  or  {"type":"start","options":{...}}
//                     {"type":"app_message","id":7,"data":"<base64>"}
//                     {"type":"status_query"}
//                     {"type":"stop"}
//   provider → host   {"type":"status","status":"connected"}
//                     {"type":"status","status":"disconnected",
//                      "error":{"domain":"...","code":-2,"description":"..."}}
//                     {"type":"app_message_reply","id":7}  (+ "data" when the provider answered)
//
// The provider answers a status query and reports every change of its status. The
// connection itself is the host's hold on the tunnel: when it ends without a stop (the host
// crashed), the provider stops and undoes its settings as for a stop. A frame over
// `max_frame` is never sent (the sender fails it alone); one announced all the same, or one
// that is not JSON, ends the provider's reading: it answers with its final status, saying
// why, and ends as a failed run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vorn/network_extension/provider_error.h"
#include "vorn/network_extension/tunnel_options.h"
#include "vorn/result.h"

namespace vorn::ne {

enum class TunnelStatus : std::uint8_t { kDisconnected, kConnecting, kConnected, kDisconnecting };

// "disconnected", "connecting", "connected", "disconnecting".
std::string_view status_name(TunnelStatus status);
std::optional<TunnelStatus> status_from_name(std::string_view name);

inline constexpr std::size_t kDefaultMaxFrame = 1 << 20;
// Objects and arrays nest at most this deep in a frame.
inline constexpr int kMaxJsonDepth = 16;

namespace control {

struct Start {
  std::optional<TunnelOptions> options;  // none: the provider uses the options it kept
  friend bool operator==(const Start&, const Start&) = default;
};
// A provider message; `data` holds bytes.
struct AppMessage {
  std::uint64_t id = 0;
  std::string data;
  friend bool operator==(const AppMessage&, const AppMessage&) = default;
};
struct StatusQuery {
  friend bool operator==(const StatusQuery&, const StatusQuery&) = default;
};
struct Stop {
  friend bool operator==(const Stop&, const Stop&) = default;
};
struct Status {
  TunnelStatus status = TunnelStatus::kDisconnected;
  std::optional<ProviderError> error;
  friend bool operator==(const Status&, const Status&) = default;
};
struct AppMessageReply {
  std::uint64_t id = 0;
  std::optional<std::string> data;
  friend bool operator==(const AppMessageReply&, const AppMessageReply&) = default;
};

}  // namespace control

using ControlMessage = std::variant<control::Start, control::AppMessage, control::StatusQuery, control::Stop,
                                    control::Status, control::AppMessageReply>;

enum class ControlErrorKind : std::uint8_t {
  kFrameTooLarge,   // a frame (sent or announced) over the limit
  kTruncatedFrame,  // the stream ended inside a frame
  kNotJson,
  kNotObject,
  kTooDeep,
  kUnknownType,     // a well-formed object of a type this side does not know
  kInvalidMessage,  // a known type with members missing or of the wrong kind
};

struct ControlError {
  ControlErrorKind kind = ControlErrorKind::kNotJson;
  std::string detail;
  // kFrameTooLarge: the frame's length (sent or announced) and the limit it is over.
  std::uint64_t frame_size = 0;
  std::uint64_t max_frame = 0;

  // The stream can no longer be trusted: the connection must end. A message of an unknown
  // type or with bad members is skipped instead.
  bool ends_connection() const;
  std::string to_string() const;
  // As the other side is told of it: a frame over the limit as control_message_too_large,
  // anything else as control_stream_broken.
  ProviderError as_provider_error() const;
};

// The frame (length and JSON) of one message; fails when it would exceed `max_frame`.
Result<std::string, ControlError> encode_frame(const ControlMessage& message, std::size_t max_frame = kDefaultMaxFrame);
// One frame's JSON text.
Result<ControlMessage, ControlError> decode_message(std::string_view json);

// Cuts a byte stream into frames and decodes them.
//
//   reader.push(bytes_from_socket);
//   while (auto m = reader.next()) { if (!*m) break; handle(**m); }   // an error: see ends_connection()
class FrameReader {
 public:
  explicit FrameReader(std::size_t max_frame = kDefaultMaxFrame) : max_frame_(max_frame) {}

  void push(std::string_view bytes);
  // The next message: none while a frame is incomplete. After an error that ends the
  // connection every later call repeats it.
  Result<std::optional<ControlMessage>, ControlError> next();
  // At the end of the stream: an error when part of a frame is left over.
  Result<void, ControlError> finish() const;

 private:
  std::size_t max_frame_;
  std::string buffer_;
  std::size_t offset_ = 0;
  std::optional<ControlError> broken_;
};

}  // namespace vorn::ne
