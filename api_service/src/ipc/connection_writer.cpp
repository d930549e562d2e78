#include "ipc/connection_writer.h"

#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "vorn/wire/codec.h"

namespace vorn::api {

ConnectionWriter::~ConnectionWriter() {
  std::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  socket_.close(ignored);
}

asio::awaitable<Result<void, std::string>> ConnectionWriter::write(const PbMessage& message) {
  auto frame = wire::encode_frame(message, wire::kLocalFrameLimit);
  if (!frame) co_return err(frame.error().message());
  auto guard = co_await mutex_.lock();
  try {
    // Asio sends on a stream socket with MSG_NOSIGNAL: a UI that went away is an error here,
    // never a signal to the process.
    co_await asio::async_write(socket_, asio::buffer(*frame), asio::use_awaitable);
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return err(e.code().message());
  }
  co_return Result<void, std::string>();
}

}  // namespace vorn::api
