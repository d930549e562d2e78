// Errors of the kit's channels and helpers, as values.
#pragma once

#include <cstdint>
#include <string>

namespace vorn::async {

enum class Errc : std::uint8_t {
  kClosed,    // the other side is gone (all senders, the receiver, or the one sender)
  kEmpty,     // try_recv: nothing to take now
  kFull,      // try_send: no room now
  kLagged,    // broadcast: the receiver fell behind; `skipped` messages are lost to it
  kTimedOut,  // timeout: the deadline came first
  kCancelled,  // the *_or_cancelled waits: the waiting task was cancelled
};

struct Error {
  Errc code;
  std::uint64_t skipped = 0;  // kLagged only

  // "channel closed", "channel empty", "channel full", "receiver lagged by N messages",
  // "deadline has elapsed", "wait cancelled".
  std::string message() const;
  bool operator==(const Error&) const = default;
};

inline Error error(Errc code) { return Error{code}; }

}  // namespace vorn::async
