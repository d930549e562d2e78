/*
 * Turns each stream error into a message. Kinds without their own text use ClosedStream's message,
 * except ReadError, whose kind other than reset reads "blocked".
 */
#include "ferrule/proto/connection/streams/stream_errors.h"

namespace ferrule::proto {

std::string WriteError::to_string() const {
  switch (kind) {
    case Kind::kBlocked:
      return "unable to accept further writes";
    case Kind::kStopped:
      return "stopped by peer: code " + error_code.to_string();
    case Kind::kClosedStream:
      // kClosedStream leaves the switch and shares the ClosedStream message below.
      break;
  }
  return ClosedStream{}.to_string();
}

std::string FinishError::to_string() const {
  if (kind == Kind::kStopped) return "stopped by peer: code " + error_code.to_string();
  return ClosedStream{}.to_string();
}

std::string ReadableError::to_string() const {
  if (kind == Kind::kIllegalOrderedRead) return "ordered read after unordered read";
  return ClosedStream{}.to_string();
}

std::string ReadError::to_string() const {
  if (kind == Kind::kReset) return "reset by peer: code " + error_code.to_string();
  return "blocked";
}

}  // namespace ferrule::proto
