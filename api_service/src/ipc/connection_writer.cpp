#include "ipc/connection_writer.h"

#include <asio/write.hpp>
#include <asio/use_awaitable.hpp>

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

asio::awaitable<Result<void, std::string>> ConnectionWriter::write(PbMessage message) {
  const auto handed = async::Clock::now();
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
    auto wrote = co_await async::timeout_at(deadline, asio::async_write(socket_, asio::buffer(*frame),
                                                                        asio::use_awaitable));
    if (!wrote) co_return not_taken();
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
