#include "ipc/frame_io.h"

#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <array>

#include "vorn/wire/codec.h"
#include "vorn/wire/frame.h"

namespace vorn::api {

namespace {

constexpr std::size_t kFirstBodyChunk = 64 * 1024;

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

asio::awaitable<Result<std::uint32_t, ReadFailure>> read_frame_header(UnixSocket& socket) {
  std::array<std::uint8_t, wire::kFrameHeaderSize> header{};
  if (auto r = co_await read_all(socket, asio::buffer(header), true); !r) co_return err(std::move(r).error());
  auto size = wire::parse_frame_header(header, wire::kLocalFrameLimit);
  if (!size) co_return err(ReadFailure{false, "[local-ipc] " + size.error().message()});
  co_return *size;
}

asio::awaitable<Result<wire::Bytes, ReadFailure>> read_frame_bytes(UnixSocket& socket, std::uint32_t size) {
  // The buffer is filled as the body arrives, at most doubling what came so far: a header
  // alone must not make the service touch the 16 MiB it may announce. Reserved at once, it
  // is never copied as it grows; pages that nothing was written to take no memory.
  wire::Bytes body;
  body.reserve(size);
  while (body.size() < size) {
    const std::size_t have = body.size();
    const std::size_t step = std::min<std::size_t>(size - have, std::max<std::size_t>(have, kFirstBodyChunk));
    body.resize(have + step);
    if (auto r = co_await read_all(socket, asio::buffer(body.data() + have, step), false); !r) {
      co_return err(std::move(r).error());
    }
  }
  co_return body;
}

Result<PbMessage, ReadFailure> decode_frame(std::span<const std::uint8_t> body) {
  auto message = wire::decode_envelope(body);
  if (!message) return err(ReadFailure{false, message.error().message()});
  return std::move(*message);
}

asio::awaitable<Result<PbMessage, ReadFailure>> read_frame_body(UnixSocket& socket, std::uint32_t size) {
  auto body = co_await read_frame_bytes(socket, size);
  if (!body) co_return err(std::move(body).error());
  co_return decode_frame(*body);
}

asio::awaitable<Result<PbMessage, ReadFailure>> read_pb_message(UnixSocket& socket) {
  auto size = co_await read_frame_header(socket);
  if (!size) co_return err(std::move(size).error());
  co_return co_await read_frame_body(socket, *size);
}

}  // namespace vorn::api
