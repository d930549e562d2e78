// The sending side of one UI connection: replies and pushes of every task of the connection
// go through it, one whole frame at a time under a fair mutex, so frames never interleave.
// It has a socket of its own (a duplicate of the connection's), used only under the mutex.
// When the last user lets go, the sending direction is shut down.
#pragma once

#include <asio/awaitable.hpp>
#include <string>

#include <vorn/proto/VornAPI.pb.h>

#include "ipc/frame_io.h"
#include "vorn/async/mutex.h"
#include "vorn/result.h"

namespace vorn::api {

class ConnectionWriter {
 public:
  explicit ConnectionWriter(UnixSocket socket) : socket_(std::move(socket)) {}
  ~ConnectionWriter();
  ConnectionWriter(const ConnectionWriter&) = delete;
  ConnectionWriter& operator=(const ConnectionWriter&) = delete;

  // A frame the UI would refuse (over its 16 MiB limit) fails here, and only this message.
  asio::awaitable<Result<void, std::string>> write(const PbMessage& message);

 private:
  async::Mutex mutex_;
  UnixSocket socket_;
};

}  // namespace vorn::api
