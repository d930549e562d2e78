/*
 * Builds IoError values and renders them. An error number of 0 marks a value made by other, which
 * prints its own text; any other number prints with the system's description of it.
 */
#include "ferrule/udp/io_error.h"

#include <cstring>

#include "vorn/format.h"

namespace ferrule::udp {

IoError IoError::from_errno(int code) {
  IoError e;
  e.code_ = code;
  return e;
}

IoError IoError::last_os_error() { return from_errno(errno); }

IoError IoError::other(std::string text) {
  IoError e;
  e.text_ = std::move(text);
  return e;
}

namespace {
// The result is copied into the returned string at once, so the text outlives buf either way.
std::string describe(int code) {
  char buf[128];
  // GNU strerror_r: returns the text, which may or may not live in `buf`.
  return strerror_r(code, buf, sizeof buf);
}
}  // namespace

std::string IoError::to_string() const {
  if (code_ == 0) return text_;
  return vorn::format("{} (os error {})", describe(code_), code_);
}

std::string IoError::debug_string() const {
  if (code_ == 0) return vorn::format("Other {{ {:?} }}", text_);
  return vorn::format("Os {{ code: {}, description: {:?} }}", code_, describe(code_));
}

}  // namespace ferrule::udp
