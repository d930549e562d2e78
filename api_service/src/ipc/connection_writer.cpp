#include "ipc/connection_writer.h"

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

asio::awaitable<Result<void, std::string>> ConnectionWriter::write(const PbMessage& message) {
  auto guard = co_await mutex_.lock();
  if (closed_) co_return err("connection closed: " + *closed_);
  // Encoded only now: replies that wait for their turn hold no second copy of themselves.
  auto frame = wire::encode_frame(message, wire::kLocalFrameLimit);
  if (!frame) co_return err(frame.error().message());
  asio::const_buffer rest = asio::buffer(*frame);
  while (rest.size() != 0) {
    // Progress is timed, not the whole frame: a large frame to a slow reader goes on.
    Result<std::size_t, async::Error> wrote = err(async::Error{async::Errc::kTimedOut});
    try {
      // Asio sends on a stream socket with MSG_NOSIGNAL: a UI that went away is an error
      // here, never a signal to the process.
      wrote = co_await async::timeout(stall_limit_, socket_.async_write_some(rest, asio::use_awaitable));
    } catch (const std::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      // The UI is gone: the replies behind this one fail at once instead of each waiting on
      // a socket that will never take them (after a failed send, the next one may not even
      // be told).
      close(e.code().message());
      co_return err(e.code().message());
    }
    if (!wrote) {
      const std::string limit = duration_text(stall_limit_);
      VLOG_WARN(kLog, "[local-ipc] writes made no progress for {}, closing connection", limit);
      close("writes stalled");
      co_return err("no progress for " + limit);
    }
    rest += *wrote;
  }
  co_return Result<void, std::string>();
}

}  // namespace vorn::api
