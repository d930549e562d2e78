// The two kinds of CONNECTION_CLOSE frame (RFC 9000 §19.19): the transport kind (0x1c)
// and the application kind (0x1d).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ferrule/proto/bytes.h"
#include "ferrule/proto/frame_type.h"
#include "ferrule/proto/transport_error.h"
#include "ferrule/proto/varint.h"

namespace ferrule::proto {

struct ConnectionClose {
  Code error_code;
  std::optional<FrameType> frame_type;  // absent when the wire field is 0
  Bytes reason;

  static ConnectionClose from(const TransportError& e);
  // Appends the frame, cutting the reason so that the frame fits in max_len bytes.
  void encode(std::vector<uint8_t>& buf, size_t max_len) const;
  // The code's description, then ": " and the reason (invalid UTF-8 replaced).
  std::string to_string() const;
  std::string debug_string() const;
};

struct ApplicationClose {
  VarInt error_code;
  Bytes reason;

  void encode(std::vector<uint8_t>& buf, size_t max_len) const;
  // "<reason> (code <n>)", or the bare code when the reason is empty.
  std::string to_string() const;
  std::string debug_string() const;
};

struct Close : std::variant<ConnectionClose, ApplicationClose> {
  using std::variant<ConnectionClose, ApplicationClose>::variant;

  bool is_application() const { return index() == 1; }
  FrameType ty() const {
    return is_application() ? FrameType::kApplicationClose : FrameType::kConnectionClose;
  }
  void encode(std::vector<uint8_t>& buf, size_t max_len) const;
  std::string debug_string() const;
};

// The reason length that keeps a close frame within max_len, given the bytes the other
// fields take (type, codes). Never negative.
size_t close_reason_fit(size_t reason_len, size_t fixed_len, size_t max_len);

// Text of bytes that should be UTF-8, with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const uint8_t> bytes);

}  // namespace ferrule::proto
