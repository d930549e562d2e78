/*
 * Turns std::error_code values into IoError values that carry a coarse kind, a message and the
 * original code. It also provides the text forms of kinds and a helper that rethrows cancellation.
 * Prefixing methods return new errors that keep the kind and code.
 */
#include "brimlet/io_error.h"

#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <cerrno>

#include "vorn/format.h"

namespace brimlet {

namespace {

// Spells kinds as identifiers for debug_string, unlike the readable names from kind_name.
std::string_view kind_debug(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::kOther: return "Other";
    case IoErrorKind::kInvalidData: return "InvalidData";
    case IoErrorKind::kInvalidInput: return "InvalidInput";
    case IoErrorKind::kTimedOut: return "TimedOut";
    case IoErrorKind::kNotFound: return "NotFound";
    case IoErrorKind::kPermissionDenied: return "PermissionDenied";
    case IoErrorKind::kUnexpectedEof: return "UnexpectedEof";
  }
  return "Other";
}

IoErrorKind kind_of(const std::error_code& code) {
  // End of file is checked first because asio's eof is not a system or generic code, so the
  // category test below would report it as kOther.
  if (code == asio::error::eof) return IoErrorKind::kUnexpectedEof;
  // errno values mean something only in the system and generic categories; a code from another
  // category whose value happens to equal ENOENT must not be read as kNotFound.
  if (code.category() != std::system_category() && code.category() != std::generic_category()) {
    return IoErrorKind::kOther;
  }
  switch (code.value()) {
    case ETIMEDOUT: return IoErrorKind::kTimedOut;
    case EACCES:
    case EPERM: return IoErrorKind::kPermissionDenied;
    case ENOENT: return IoErrorKind::kNotFound;
    case EINVAL: return IoErrorKind::kInvalidInput;
    default: return IoErrorKind::kOther;
  }
}

}  // namespace

std::string_view kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::kOther: return "other";
    case IoErrorKind::kInvalidData: return "invalid data";
    case IoErrorKind::kInvalidInput: return "invalid input";
    case IoErrorKind::kTimedOut: return "timed out";
    case IoErrorKind::kNotFound: return "not found";
    case IoErrorKind::kPermissionDenied: return "permission denied";
    case IoErrorKind::kUnexpectedEof: return "unexpected end of file";
  }
  return "other";
}

IoError IoError::from_code(const std::error_code& code) {
  // The message comes from the code's category, and the code itself is kept so callers can still
  // compare it.
  IoError e(kind_of(code), code.message());
  e.code_ = code;
  return e;
}

IoError IoError::last_os_error() {
  return from_code(std::error_code(errno, std::system_category()));
}

IoError IoError::context(std::string_view prefix) const {
  // Only the text changes: a prefix "read" on "timed out" gives "read: timed out" with the same
  // kind and code.
  IoError e(kind_, vorn::format("{}: {}", prefix, text_));
  e.code_ = code_;
  return e;
}

IoError IoError::for_outbound(std::string_view tag) const {
  IoError e(kind_, vorn::format("去往 {}: {}", tag, text_));
  e.code_ = code_;
  return e;
}

std::string IoError::debug_string() const {
  return vorn::format("IoError {{ kind: {}, message: {:?} }}", kind_debug(kind_), text_);
}

void rethrow_if_cancelled(const std::error_code& code) {
  // Only operation_aborted is thrown; every other code returns normally and is left for the caller
  // to handle.
  if (code == asio::error::operation_aborted) throw asio::system_error(code);
}

}  // namespace brimlet
