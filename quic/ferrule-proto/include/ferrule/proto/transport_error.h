// Transport error codes (RFC 9000 §20.1) and the transport error the protocol raises
// against a misbehaving peer and sends in CONNECTION_CLOSE. The printed texts are part of
// the interface: the tunnel client logs them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ferrule/proto/frame_type.h"

namespace ferrule::proto {

class Code {
 public:
  constexpr Code() = default;
  constexpr explicit Code(uint64_t v) : v_(v) {}
  constexpr uint64_t value() const { return v_; }
  // A TLS alert carried as a QUIC error (RFC 9001 §4.8).
  static constexpr Code crypto(uint8_t alert) { return Code(0x100 + uint64_t{alert}); }

  // The description ("received a frame that was badly formatted", ...).
  std::string to_string() const;
  // The RFC name ("FRAME_ENCODING_ERROR"), "Code::crypto(78)" or "Code(11)".
  std::string debug_string() const;

  friend constexpr bool operator==(Code, Code) = default;

  static const Code kNoError, kInternalError, kConnectionRefused, kFlowControlError,
      kStreamLimitError, kStreamStateError, kFinalSizeError, kFrameEncodingError,
      kTransportParameterError, kConnectionIdLimitError, kProtocolViolation, kInvalidToken,
      kApplicationError, kCryptoBufferExceeded, kKeyUpdateError, kAeadLimitReached,
      kNoViablePath;

 private:
  uint64_t v_ = 0;
};

inline constexpr Code Code::kNoError{0x0};
inline constexpr Code Code::kInternalError{0x1};
inline constexpr Code Code::kConnectionRefused{0x2};
inline constexpr Code Code::kFlowControlError{0x3};
inline constexpr Code Code::kStreamLimitError{0x4};
inline constexpr Code Code::kStreamStateError{0x5};
inline constexpr Code Code::kFinalSizeError{0x6};
inline constexpr Code Code::kFrameEncodingError{0x7};
inline constexpr Code Code::kTransportParameterError{0x8};
inline constexpr Code Code::kConnectionIdLimitError{0x9};
inline constexpr Code Code::kProtocolViolation{0xa};
inline constexpr Code Code::kInvalidToken{0xb};
inline constexpr Code Code::kApplicationError{0xc};
inline constexpr Code Code::kCryptoBufferExceeded{0xd};
inline constexpr Code Code::kKeyUpdateError{0xe};
inline constexpr Code Code::kAeadLimitReached{0xf};
inline constexpr Code Code::kNoViablePath{0x10};

// What the TLS layer said when it failed, kept for diagnostics.
struct CryptoCause {
  std::string message;
  int library_code = 0;
};

// The transport's error value ("Error" of the transport).
struct TransportError {
  Code code;
  std::optional<FrameType> frame;
  std::string reason;
  std::shared_ptr<const CryptoCause> crypto;

  TransportError() = default;
  TransportError(Code c, std::string r, std::optional<FrameType> f = std::nullopt)
      : code(c), frame(f), reason(std::move(r)) {}

  static TransportError protocol_violation(std::string r) { return {Code::kProtocolViolation, std::move(r)}; }
  static TransportError aead_limit_reached(std::string r) { return {Code::kAeadLimitReached, std::move(r)}; }
  static TransportError final_size_error(std::string r) { return {Code::kFinalSizeError, std::move(r)}; }
  static TransportError flow_control_error(std::string r) { return {Code::kFlowControlError, std::move(r)}; }
  static TransportError stream_state_error(std::string r) { return {Code::kStreamStateError, std::move(r)}; }
  static TransportError frame_encoding_error(std::string r) { return {Code::kFrameEncodingError, std::move(r)}; }
  static TransportError connection_id_limit_error(std::string r) { return {Code::kConnectionIdLimitError, std::move(r)}; }
  static TransportError transport_parameter_error(std::string r) { return {Code::kTransportParameterError, std::move(r)}; }
  static TransportError crypto_buffer_exceeded(std::string r) { return {Code::kCryptoBufferExceeded, std::move(r)}; }
  static TransportError connection_refused() { return {Code::kConnectionRefused, ""}; }

  // The code's description, " in <FRAME>" when a frame type is set, ": <reason>" when the
  // reason is not empty.
  std::string to_string() const;
  // Error { code: ..., frame: ..., reason: "...", crypto: ... }
  std::string debug_string() const;
};

}  // namespace ferrule::proto
