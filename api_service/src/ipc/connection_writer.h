// The sending side of one UI connection: replies and pushes of every task of the connection
// go through it, one whole frame at a time under a fair mutex, so frames never interleave.
// It has a socket of its own (a duplicate of the connection's), used only under the mutex.
// A write that makes no progress for the stall limit, or fails, closes the connection both
// ways: the read loop ends and every later write fails at once. When the last user lets go, the
// sending direction is shut down.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include <vorn/proto/VornAPI.pb.h>

#include "ipc/frame_io.h"
#include "vorn/async/mutex.h"
#include "vorn/result.h"

namespace vorn::api {

class ConnectionWriter {
 public:
  ConnectionWriter(UnixSocket socket, std::chrono::milliseconds stall_limit)
      : socket_(std::move(socket)), stall_limit_(stall_limit) {}
  ~ConnectionWriter();
  ConnectionWriter(const ConnectionWriter&) = delete;
  ConnectionWriter& operator=(const ConnectionWriter&) = delete;

  // A frame the UI would refuse (over its 16 MiB limit) fails here, and only this message.
  asio::awaitable<Result<void, std::string>> write(const PbMessage& message);

 private:
  // Under mutex_: refuses every later frame and ends the connection both ways.
  void close(std::string why);

  async::Mutex mutex_;
  UnixSocket socket_;
  std::chrono::milliseconds stall_limit_;
  // Under mutex_: why the connection can take no more frames (writes stalled, or failed).
  std::optional<std::string> closed_;
};

}  // namespace vorn::api
