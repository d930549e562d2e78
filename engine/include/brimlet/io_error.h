// The engine's error value: every failure that crosses an engine component (sockets, streams,
// datagram associations, DNS, outbounds) is an IoError with a kind and the system's text.
//
//   IoResult<std::size_t> n = co_await stream->read(buf);
//   if (!n) VLOG_WARN("relay", "read failed: {}", n.error());
//
// Cancellation is not an error value: a cancelled wait throws
// asio::system_error(operation_aborted), as everywhere in the async kit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "vorn/result.h"

namespace brimlet {

enum class IoErrorKind : std::uint8_t {
  kOther,
  kInvalidData,
  kInvalidInput,
  kTimedOut,
  kNotFound,
  kPermissionDenied,
  kUnexpectedEof,  // the stream or datagram ended before what was expected
};

// "other", "invalid data", "invalid input", "timed out", "not found", "permission denied",
// "unexpected end of file".
std::string_view kind_name(IoErrorKind kind);

class IoError {
 public:
  IoError() = default;
  IoError(IoErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static IoError other(std::string text) { return IoError(IoErrorKind::kOther, std::move(text)); }
  static IoError invalid_input(std::string text) {
    return IoError(IoErrorKind::kInvalidInput, std::move(text));
  }
  static IoError invalid_data(std::string text) {
    return IoError(IoErrorKind::kInvalidData, std::move(text));
  }
  static IoError timed_out(std::string text) {
    return IoError(IoErrorKind::kTimedOut, std::move(text));
  }
  // An operating-system or Asio error: its kind is derived from the code, its text is the
  // system's message.
  static IoError from_code(const std::error_code& code);
  // The calling thread's errno, as from_code.
  static IoError last_os_error();

  IoErrorKind kind() const { return kind_; }
  const std::string& message() const { return text_; }
  // The OS error this came from; empty for the engine's own errors.
  const std::error_code& code() const { return code_; }

  // The same kind with "<prefix>: <text>".
  IoError context(std::string_view prefix) const;
  // An outbound's failure as the dispatcher reports it: "去往 <tag>: <text>", same kind.
  IoError for_outbound(std::string_view tag) const;

  std::string to_string() const { return text_; }
  // Kind and text, e.g. `IoError { kind: TimedOut, message: "recv timeout" }`.
  std::string debug_string() const;

  bool operator==(const IoError& o) const { return kind_ == o.kind_ && text_ == o.text_; }

 private:
  IoErrorKind kind_ = IoErrorKind::kOther;
  std::string text_;
  std::error_code code_;
};

template <class T>
using IoResult = vorn::Result<T, IoError>;

// Throws asio::system_error when `code` is operation_aborted: the caller's wait was cancelled
// and the cancellation must unwind the task rather than become an error value.
void rethrow_if_cancelled(const std::error_code& code);

}  // namespace brimlet
