/*
 * Writes and reads one length-framed envelope on a QUIC stream, and turns each ferrule failure
 * into a LinkError whose outermost text names the step and the stream id, with the library's text
 * as its cause. Both directions sort failures the same way: a lost connection is logged and
 * reported through the hook so that the link reconnects, while any other failure stays with this
 * stream. write_message sends the header and then the body as two writes through write_part.
 * read_message reads the header and checks it against the API frame limit, then reads exactly the
 * announced body and decodes it.
 */
#include "link/message_io.h"

#include <array>
#include <variant>

#include "vorn/format.h"
#include "vorn/oslog/log.h"
#include "vorn/wire/codec.h"

namespace vorn::api {

namespace {

constexpr const char* kLog = "vorn-api";

bool connection_lost(const ferrule::WriteError& e) {
  return std::holds_alternative<ferrule::WriteError::ConnectionLost>(e.kind());
}

bool connection_lost(const ferrule::ReadError& e) {
  return std::holds_alternative<ferrule::ReadError::ConnectionLost>(e.kind());
}

// A read_exact failure counts as a lost connection only when it wraps a ReadError whose kind is
// ConnectionLost; every other kind is treated as a failure of the stream alone.
bool connection_lost(const ferrule::ReadExactError& e) {
  const auto* read = std::get_if<ferrule::ReadError>(&e.kind());
  return read != nullptr && connection_lost(*read);
}

// Writes all of `bytes`. On failure the hook runs only for a lost connection, and the returned
// error carries the library's text as its cause under `what` and the stream id.
asio::awaitable<Result<void, LinkError>> write_part(ferrule::SendStream& send, std::span<const std::uint8_t> bytes,
                                                    const char* what, const ConnectionLostHook& on_connection_lost) {
  auto r = co_await send.write_all(bytes);
  if (r) co_return Result<void, LinkError>();
  const auto stream = send.id().value();
  if (connection_lost(r.error())) {
    VLOG_WARN(kLog, "🔗 写入时连接丢失 (流 {}), 触发重连", stream);
    // The hook may be empty, so it is checked before it is called.
    if (on_connection_lost) on_connection_lost();
  } else {
    VLOG_WARN(kLog, "⚠️ 写入失败 (流 {}): {} (stream 级, 不重连)", stream, r.error());
  }
  co_return err(LinkError(r.error().to_string()).context(vorn::format("{} (流 {})", what, stream)));
}

// Only logs and runs the hook; callers build the error themselves. `size` is empty when the header
// read failed, and holds the announced size when the body read failed, so that the body's log line
// shows it.
void log_read_failure(const ferrule::ReadExactError& e, std::uint64_t stream, std::optional<std::uint32_t> size,
                      const ConnectionLostHook& on_connection_lost) {
  if (connection_lost(e)) {
    VLOG_WARN(kLog, "🔗 读取时连接丢失 (流 {}), 触发重连", stream);
    if (on_connection_lost) on_connection_lost();
  } else if (size) {
    VLOG_WARN(kLog, "⚠️ 读取失败 (流 {}, 大小 {}): {} (stream 级, 不重连)", stream, *size, e);
  } else {
    VLOG_WARN(kLog, "⚠️ 读取失败 (流 {}): {} (stream 级, 不重连)", stream, e);
  }
}

}  // namespace

asio::awaitable<Result<void, LinkError>> write_message(ferrule::SendStream& send, const PbMessage& message,
                                                       const ConnectionLostHook& on_connection_lost) {
  auto body = wire::encode(message);
  // An encoding failure returns before any byte reaches the stream, and the hook is not called.
  if (!body) co_return err(LinkError(body.error().message()).context("序列化消息失败"));
  const auto header = wire::frame_header(static_cast<std::uint32_t>(body->size()));
  // When the header write fails the body is never sent, and the header's error is what the caller
  // gets.
  if (auto r = co_await write_part(send, header, "写入消息长度失败", on_connection_lost); !r) co_return r;
  co_return co_await write_part(send, *body, "写入消息体失败", on_connection_lost);
}

asio::awaitable<Result<PbMessage, LinkError>> read_message(ferrule::RecvStream& recv,
                                                           const ConnectionLostHook& on_connection_lost) {
  const auto stream = recv.id().value();
  std::array<std::uint8_t, wire::kFrameHeaderSize> header{};
  if (auto r = co_await recv.read_exact(header); !r) {
    log_read_failure(r.error(), stream, std::nullopt, on_connection_lost);
    co_return err(LinkError(r.error().to_string()).context(vorn::format("读取消息长度失败 (流 {})", stream)));
  }
  // The announced length is checked against kApiFrameLimit before anything is allocated for the
  // body.
  auto size = wire::parse_frame_header(header, wire::kApiFrameLimit);
  if (!size) {
    (void)recv.stop(ferrule::VarInt::from_u32(0));
    // A header over the limit is a stream-level failure: the stream is stopped with code 0 and its
    // result ignored, nothing is logged as a lost connection, and the hook does not run.
    VLOG_WARN(kLog, "⚠️ 读取失败 (流 {}): {} (stream 级, 不重连)", stream, size.error().message());
    co_return err(LinkError(size.error().message()).context(vorn::format("读取消息长度失败 (流 {})", stream)));
  }
  // The buffer is sized only after the limit check passed, so the limit also bounds this
  // allocation.
  wire::Bytes body(*size);
  if (auto r = co_await recv.read_exact(body); !r) {
    log_read_failure(r.error(), stream, *size, on_connection_lost);
    co_return err(LinkError(r.error().to_string())
                      .context(vorn::format("读取消息体失败 (流 {}, 大小 {})", stream, *size)));
  }
  auto message = wire::decode_envelope(body);
  // A body that does not decode is neither logged here nor passed to the hook; only the returned
  // error reports it.
  if (!message) {
    co_return err(LinkError(message.error().message())
                      .context(vorn::format("解析消息失败 (流 {}, 大小 {})", stream, *size)));
  }
  co_return std::move(*message);
}

}  // namespace vorn::api
