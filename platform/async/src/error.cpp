/*
 * Maps each error code to its text; kLagged adds the count, so skipped 3 gives "receiver lagged by
 * 3 messages".
 */
#include "vorn/async/error.h"

namespace vorn::async {

std::string Error::message() const {
  switch (code) {
    case Errc::kClosed: return "channel closed";
    case Errc::kEmpty: return "channel empty";
    case Errc::kFull: return "channel full";
    case Errc::kLagged: return "receiver lagged by " + std::to_string(skipped) + " messages";
    case Errc::kTimedOut: return "deadline has elapsed";
    case Errc::kCancelled: return "wait cancelled";
  }
  // Reached only for a value outside the listed codes.
  return "unknown error";
}

}  // namespace vorn::async
