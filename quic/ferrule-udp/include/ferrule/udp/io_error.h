// A failed socket call as a value: the system's error number, or a text for failures that
// have none (an address of an unknown family). Would-block is one of them, so non-blocking
// calls report it like any other result.
#pragma once

#include <cerrno>
#include <string>

namespace ferrule::udp {

class IoError {
 public:
  IoError() = default;
  static IoError from_errno(int code);
  // The current `errno`.
  static IoError last_os_error();
  static IoError would_block() { return from_errno(EAGAIN); }
  // An uncategorised failure with its own text.
  static IoError other(std::string text);

  // The system error number; 0 for `other`.
  int raw_os_error() const { return code_; }
  bool is_would_block() const { return code_ == EAGAIN || code_ == EWOULDBLOCK; }

  // "Connection refused (os error 111)", or the text of `other`.
  std::string to_string() const;
  // "Os { code: 111, description: \"Connection refused\" }" or "Other { \"...\" }".
  std::string debug_string() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  int code_ = 0;
  std::string text_;
};

}  // namespace ferrule::udp
