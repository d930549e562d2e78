/*
 * Grants failure lines per time window under a mutex, counts the refused ones, and hands that
 * count to the next granted line as a note.
 */
#include "ipc/line_quota.h"

namespace vorn::api {

std::optional<std::string> LineQuota::take(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (written_ == 0 || now - window_start_ >= window_) {
    window_start_ = now;
    written_ = 0;
  }
  if (written_ >= lines_) {
    ++left_out_;
    return std::nullopt;
  }
  ++written_;
  // An empty string, unlike nullopt, still lets the line be written, just with nothing appended.
  if (left_out_ == 0) return std::string();
  const std::string note = " (" + std::to_string(left_out_) + " similar lines" + whose_ + " left out)";
  left_out_ = 0;
  return note;
}

}  // namespace vorn::api
