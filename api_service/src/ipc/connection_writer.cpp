#include "ipc/connection_writer.h"

#include <asio/use_awaitable.hpp>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

#include "ipc/peer_queue.h"
#include "text.h"
#include "vorn/async/time.h"
#include "vorn/oslog/log.h"
#include "vorn/wire/codec.h"

namespace vorn::api {

namespace {
constexpr const char* kLog = "local-ipc";
}  // namespace

void ConnectionWriter::close(std::string why) {
  closed_ = std::move(why);
  std::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_both, ignored);
}

ConnectionWriter::~ConnectionWriter() {
  std::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  socket_.close(ignored);
}

std::size_t ConnectionWriter::unread() const {
  int queued = 0;
  if (::ioctl(const_cast<UnixSocket&>(socket_).native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::size_t>(queued);
}

std::uint64_t ConnectionWriter::taken() const {
  const std::uint64_t sent = sent_.load();
  ino_t peer = peer_.load();
  if (peer == 0 && !no_peer_.load()) {
    const auto found = peer_socket(const_cast<UnixSocket&>(socket_).native_handle());
    if (found) {
      peer = *found;
      peer_.store(peer);
    } else {
      no_peer_.store(true);
    }
  }
  // Without the peer's queue, the sending queue's chunks tell less, but something.
  std::optional<std::uint64_t> waiting;
  if (peer != 0) waiting = unread_at(peer);
  return sent - std::min<std::uint64_t>(sent, waiting.value_or(unread()));
}

bool ConnectionWriter::behind() const { return writing_.load() != 0 || unread() != 0; }

bool ConnectionWriter::reads() const { return frames_.load() > 1 && !behind(); }

void ConnectionWriter::cut() {
  if (cut_.exchange(true)) return;
  VLOG_WARN(kLog, "[local-ipc] closing a connection that takes nothing of its answers while other requests wait "
                  "for a turn");
  ::shutdown(socket_.native_handle(), SHUT_RDWR);
}

asio::awaitable<void> ConnectionWriter::send(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::size_t n = co_await socket_.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                            asio::use_awaitable);
    sent_ += n;
    bytes = bytes.subspan(n);
  }
}

asio::awaitable<Result<void, std::string>> ConnectionWriter::write(PbMessage message) {
  const auto handed = async::Clock::now();
  ++writing_;
  struct Written {
    std::atomic<std::size_t>& writing;
    ~Written() { --writing; }
  } written{writing_};
  auto frame = wire::encode_frame(message, wire::kLocalFrameLimit);
  { [[maybe_unused]] const PbMessage encoded = std::move(message); }
  if (!frame) co_return err(frame.error().message());
  // The whole frame's time, not the time of each step: a slow reader that keeps taking a
  // little would otherwise hold the frame, and whatever it holds, for as long as it likes.
  const auto limit = stall_limit_ + std::chrono::milliseconds(frame->size() * 1000 / rate_floor_);
  const auto deadline = handed + limit;
  auto guard = co_await mutex_.lock();
  if (closed_) co_return err("connection closed: " + *closed_);
  auto not_taken = [&]() -> Result<void, std::string> {
    VLOG_WARN(kLog, "[local-ipc] a frame of {} bytes was not taken within {}, closing connection", frame->size(),
              duration_text(limit));
    close("a frame was not taken in time");
    return err("not taken within " + duration_text(limit));
  };
  // Waiting behind the frames before it counts: they may have taken all of its time.
  if (async::Clock::now() >= deadline) co_return not_taken();
  try {
    // Asio sends on a stream socket with MSG_NOSIGNAL: a UI that went away is an error here,
    // never a signal to the process.
    auto wrote = co_await async::timeout_at(deadline, send(*frame));
    if (!wrote) co_return not_taken();
    ++frames_;
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    // The UI is gone: the replies behind this one fail at once instead of each waiting on a
    // socket that will never take them (after a failed send, the next one may not even be
    // told).
    close(e.code().message());
    co_return err(e.code().message());
  }
  co_return Result<void, std::string>();
}

}  // namespace vorn::api
