#include "ipc/frame_io.h"

#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <array>

#include "vorn/wire/codec.h"
#include "vorn/wire/frame.h"

namespace vorn::api {

namespace {

// Reads exactly `buf`; false with the reason when the stream fails or ends.
asio::awaitable<Result<void, ReadFailure>> read_all(UnixSocket& socket, asio::mutable_buffer buf, bool at_start) {
  try {
    co_await asio::async_read(socket, buf, asio::use_awaitable);
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    const bool eof = e.code() == asio::error::eof;
    co_return err(ReadFailure{eof && at_start, eof ? (at_start ? "peer closed" : "stream ended inside a frame")
                                                   : e.code().message()});
  }
  co_return Result<void, ReadFailure>();
}

}  // namespace

asio::awaitable<Result<PbMessage, ReadFailure>> read_pb_message(UnixSocket& socket) {
  std::array<std::uint8_t, wire::kFrameHeaderSize> header{};
  if (auto r = co_await read_all(socket, asio::buffer(header), true); !r) co_return err(std::move(r).error());
  auto size = wire::parse_frame_header(header, wire::kLocalFrameLimit);
  if (!size) co_return err(ReadFailure{false, "[local-ipc] " + size.error().message()});
  wire::Bytes body(*size);
  if (auto r = co_await read_all(socket, asio::buffer(body), false); !r) co_return err(std::move(r).error());
  auto message = wire::decode_envelope(body);
  if (!message) co_return err(ReadFailure{false, message.error().message()});
  co_return std::move(*message);
}

}  // namespace vorn::api
