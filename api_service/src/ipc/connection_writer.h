// The sending side of one UI connection: replies and pushes of every task of the connection
// go through it, one whole frame at a time under a fair mutex, so frames never interleave.
// It has a socket of its own (a duplicate of the connection's), used only under the mutex.
//
// A frame must be taken whole within the stall limit plus its size at the rate floor, counted
// from the moment it was handed over: a UI that reads slowly, or not at all, holds what the
// frame holds no longer than that, however many frames wait behind it. A frame that is not,
// or a write that fails, closes the connection both ways: the read loop ends and every later
// write fails at once. When the last user lets go, the sending direction is shut down.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <sys/types.h>
#include <string>

#include <vorn/proto/VornAPI.pb.h>

#include "ipc/frame_io.h"
#include "ipc/turn_queue.h"
#include "vorn/async/mutex.h"
#include "vorn/result.h"

namespace vorn::api {

class ConnectionWriter : public ReadProgress {
 public:
  // `rate_floor` in bytes a second.
  ConnectionWriter(UnixSocket socket, std::chrono::milliseconds stall_limit, std::size_t rate_floor)
      : socket_(std::move(socket)), stall_limit_(stall_limit), rate_floor_(rate_floor == 0 ? 1 : rate_floor) {}
  ~ConnectionWriter();
  ConnectionWriter(const ConnectionWriter&) = delete;
  ConnectionWriter& operator=(const ConnectionWriter&) = delete;

  // The message is encoded at once and dropped, so that a frame waiting for its turn holds
  // one copy of itself. A frame the UI would refuse (over its 16 MiB limit) fails here, and
  // only this message.
  asio::awaitable<Result<void, std::string>> write(PbMessage message);

  std::uint64_t taken() const override;
  bool behind() const override;
  bool reads() const override;
  bool writing() const override { return writing_.load() != 0; }
  // Shuts the connection down both ways at once, from any thread: the frame being written
  // fails, and so does every later one; the read loop sees its connection gone.
  void cut() override;

 private:
  // The bytes handed to the socket that its peer has not read yet, counted in the chunks the
  // sending queue lets go: none exactly when the peer has read everything.
  std::size_t unread() const;
  asio::awaitable<void> send(std::span<const std::uint8_t> bytes);

  // Under mutex_: refuses every later frame and ends the connection both ways.
  void close(std::string why);

  async::Mutex mutex_;
  UnixSocket socket_;
  std::chrono::milliseconds stall_limit_;
  std::size_t rate_floor_;
  // Under mutex_: why the connection can take no more frames (a frame not taken in time, or a
  // failed write).
  std::optional<std::string> closed_;
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::size_t> writing_{0};  // frames handed over and not yet written
  std::atomic<std::uint64_t> frames_{0};  // frames written whole
  // The peer's socket, once asked for (0: not yet; its queue tells what was taken to the byte),
  // or that the system does not tell.
  mutable std::atomic<ino_t> peer_{0};
  mutable std::atomic<bool> no_peer_{false};
  std::atomic<bool> cut_{false};
};

}  // namespace vorn::api
