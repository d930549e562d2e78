// Why a stream operation failed, with the texts the tunnel client and the local service log.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

#include "ferrule/proto/connection_error.h"
#include "ferrule/proto/error_kind.h"
#include "ferrule/proto/varint.h"

namespace ferrule {

using proto::ConnectionError;
using proto::VarInt;

class WriteError : public proto::ErrorKind<WriteError> {
 public:
  struct Stopped {  // the peer sent STOP_SENDING
    VarInt error_code;
  };
  struct ConnectionLost {
    ConnectionError error;
  };
  struct ClosedStream {};  // finished, reset, or never opened
  struct ZeroRttRejected {};
  using Kind = std::variant<Stopped, ConnectionLost, ClosedStream, ZeroRttRejected>;

  WriteError() : kind_(ClosedStream{}) {}
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, WriteError> && std::is_constructible_v<Kind, T>)
  WriteError(T v) : kind_(std::move(v)) {}

  const Kind& kind() const { return kind_; }

  // "sending stopped by peer: error <code>", "connection lost", "closed stream",
  // "0-RTT rejected".
  std::string to_string() const;
  // "Stopped(5)", "ConnectionLost(TimedOut)", "ClosedStream", "ZeroRttRejected".
  std::string debug_string() const;

 private:
  Kind kind_;
};

class ReadError : public proto::ErrorKind<ReadError> {
 public:
  struct Reset {  // the peer sent RESET_STREAM
    VarInt error_code;
  };
  struct ConnectionLost {
    ConnectionError error;
  };
  struct ClosedStream {};
  struct IllegalOrderedRead {};  // an ordered read after unordered ones
  struct ZeroRttRejected {};
  using Kind = std::variant<Reset, ConnectionLost, ClosedStream, IllegalOrderedRead, ZeroRttRejected>;

  ReadError() : kind_(ClosedStream{}) {}
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, ReadError> && std::is_constructible_v<Kind, T>)
  ReadError(T v) : kind_(std::move(v)) {}

  const Kind& kind() const { return kind_; }

  // "stream reset by peer: error <code>", "connection lost", "closed stream", "ordered read
  // after unordered read", "0-RTT rejected".
  std::string to_string() const;
  std::string debug_string() const;

 private:
  Kind kind_;
};

class ReadExactError : public proto::ErrorKind<ReadExactError> {
 public:
  struct FinishedEarly {  // the stream ended before the buffer was full
    size_t bytes_read = 0;
  };
  using Kind = std::variant<FinishedEarly, ReadError>;

  ReadExactError() : kind_(FinishedEarly{}) {}
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, ReadExactError> && std::is_constructible_v<Kind, T>)
  ReadExactError(T v) : kind_(std::move(v)) {}

  const Kind& kind() const { return kind_; }

  // "stream finished early (<n> bytes read)", or the read error's text.
  std::string to_string() const;
  std::string debug_string() const;

 private:
  Kind kind_;
};

class ReadToEndError : public proto::ErrorKind<ReadToEndError> {
 public:
  struct TooLong {};
  using Kind = std::variant<TooLong, ReadError>;

  ReadToEndError() : kind_(TooLong{}) {}
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, ReadToEndError> && std::is_constructible_v<Kind, T>)
  ReadToEndError(T v) : kind_(std::move(v)) {}

  const Kind& kind() const { return kind_; }

  // "stream too long", or "read error: <the read error's text>".
  std::string to_string() const;
  std::string debug_string() const;

 private:
  Kind kind_;
};

// A stream operation on a stream that is not (or no longer) there.
struct ClosedStream {
  std::string to_string() const { return "closed stream"; }
  std::string debug_string() const { return "ClosedStream"; }
  friend bool operator==(ClosedStream, ClosedStream) { return true; }
};

}  // namespace ferrule
