// What the immediate stream operations return when they cannot do what was asked. The
// async stream handles turn these into their own errors; `Blocked` is never shown to an
// application, it only makes the caller wait.
#pragma once

#include <string>

#include "ferrule/proto/varint.h"

namespace ferrule::proto {

// The stream is unknown here: never opened, already finished, reset or stopped.
struct ClosedStream {
  std::string to_string() const { return "closed stream"; }
  std::string debug_string() const { return "ClosedStream { _private: () }"; }
  friend bool operator==(ClosedStream, ClosedStream) { return true; }
};

struct WriteError {
  enum class Kind { kBlocked, kStopped, kClosedStream };
  Kind kind = Kind::kBlocked;
  VarInt error_code;  // kStopped: the code of the peer's STOP_SENDING

  static WriteError blocked() { return {Kind::kBlocked, {}}; }
  static WriteError stopped(VarInt code) { return {Kind::kStopped, code}; }
  static WriteError closed_stream() { return {Kind::kClosedStream, {}}; }
  std::string to_string() const;
  friend bool operator==(const WriteError&, const WriteError&) = default;
};

struct FinishError {
  enum class Kind { kStopped, kClosedStream };
  Kind kind = Kind::kClosedStream;
  VarInt error_code;  // kStopped

  static FinishError stopped(VarInt code) { return {Kind::kStopped, code}; }
  static FinishError closed_stream() { return {Kind::kClosedStream, {}}; }
  std::string to_string() const;
  friend bool operator==(const FinishError&, const FinishError&) = default;
};

// Why a read transaction could not start.
struct ReadableError {
  enum class Kind { kClosedStream, kIllegalOrderedRead };
  Kind kind = Kind::kClosedStream;

  std::string to_string() const;
  friend bool operator==(const ReadableError&, const ReadableError&) = default;
};

// Why a read within a transaction returned no data.
struct ReadError {
  enum class Kind { kBlocked, kReset };
  Kind kind = Kind::kBlocked;
  VarInt error_code;  // kReset: the code of the peer's RESET_STREAM

  static ReadError blocked() { return {Kind::kBlocked, {}}; }
  static ReadError reset(VarInt code) { return {Kind::kReset, code}; }
  std::string to_string() const;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

}  // namespace ferrule::proto
