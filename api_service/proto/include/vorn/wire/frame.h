// Length framing of every link that carries envelopes: a 4-byte big-endian length, then
// that many bytes of one encoded message. No I/O here: Asio and Qt code both feed bytes in
// and take frames out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vorn/result.h"
#include "vorn/wire/wire_error.h"

namespace vorn::wire {

using Bytes = std::vector<std::uint8_t>;

// Largest body each reader accepts; the bound itself is accepted.
inline constexpr std::uint32_t kLocalFrameLimit = 16'777'216;  // local IPC socket, both ends
inline constexpr std::uint32_t kApiFrameLimit = 10'485'760;    // API-server answers and pushes
inline constexpr std::size_t kFrameHeaderSize = 4;

std::array<std::uint8_t, kFrameHeaderSize> frame_header(std::uint32_t body_length);

// The body length a header announces, or too_large when it is over `limit`: the body must
// then not be read at all.
Result<std::uint32_t, WireError> parse_frame_header(
    std::span<const std::uint8_t, kFrameHeaderSize> header, std::uint32_t limit);

// Splits a byte stream into frame bodies. Feed whatever arrived; take bodies with next()
// until it yields none; at the end of the stream ask finish() whether a frame was cut off.
// A header over the limit leaves the reader failed for good: the stream can no longer be
// framed, so the link must be closed.
class FrameReader {
 public:
  explicit FrameReader(std::uint32_t limit) : limit_(limit) {}

  void feed(std::span<const std::uint8_t> bytes);

  // The next complete body, an empty optional while none is complete, or too_large.
  Result<std::optional<Bytes>, WireError> next();

  // truncated when part of a frame is still held.
  Result<void, WireError> finish() const;

  std::size_t buffered() const { return buf_.size() - pos_; }
  std::uint32_t limit() const { return limit_; }

 private:
  std::uint32_t limit_;
  Bytes buf_;
  std::size_t pos_ = 0;  // start of the first unconsumed frame in buf_
  std::optional<WireError> failed_;
};

}  // namespace vorn::wire
