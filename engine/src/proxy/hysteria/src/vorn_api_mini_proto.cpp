/*
 * Frames API protobuf messages on QUIC streams with a 4-byte length header followed by the encoded
 * envelope. Writing encodes the message and sends the header, then the body. Reading and
 * `parse_response` run the same checks: the header is read, its length is checked against the
 * frame limit in `frame_length`, the exact body is read, and then `decode_body` decodes it. Every
 * error keeps its fixed text with the stream's id, and the lower-level failure is kept as the
 * cause. Push streams carry an unframed envelope and are bounded by the same limit.
 */
#include "vorn_api_mini_proto.h"

#include <array>
#include <atomic>
#include <vector>

#include "vorn/format.h"
#include "vorn/wire/codec.h"
#include "vorn/wire/frame.h"
#include "vorn/wire/message_type.h"

namespace brimlet::hysteria::simple_vorn_quic_client {

namespace {

// This is a process-wide counter that starts at 1, so the first id is "1". Relaxed ordering is
// enough because the atomic increment alone gives each caller a distinct value.
std::atomic<std::uint64_t> g_request_ids{1};

vorn::Result<std::uint32_t, ApiError> frame_length(std::span<const std::uint8_t, 4> header,
                                                   const std::string& stream) {
  auto length = vorn::wire::parse_frame_header(header, vorn::wire::kApiFrameLimit);
  // The oversize error carries the announced size from the header. Callers stop here, so the body
  // is never read or allocated.
  if (!length) return vorn::err(ApiError(vorn::format("消息过大 ({} 字节) (流 {})", length.error().size, stream)));
  return *length;
}

vorn::Result<vorn::PbMessage, ApiError> decode_body(std::span<const std::uint8_t> body,
                                                    const std::string& stream) {
  auto message = vorn::wire::decode_envelope(body);
  if (!message) {
    return vorn::err(ApiError(vorn::format("解析消息失败 (流 {}, 大小 {})", stream, body.size()),
                              message.error().message()));
  }
  return std::move(*message);
}

}  // namespace

asio::awaitable<vorn::Result<void, ApiError>> write_pb_message(ferrule::SendStream& stream,
                                                               const vorn::PbMessage& message) {
  auto body = vorn::wire::encode(message);
  if (!body) co_return vorn::err(ApiError("写入消息体失败", body.error().message()));
  const auto header = vorn::wire::frame_header(static_cast<std::uint32_t>(body->size()));
  // The header goes out before the body. A failure here is reported as a length-write failure, and
  // the body is then not sent.
  if (auto w = co_await stream.write_all(header); !w) {
    co_return vorn::err(ApiError("写入消息长度失败", w.error().to_string()));
  }
  if (auto w = co_await stream.write_all(*body); !w) {
    co_return vorn::err(ApiError("写入消息体失败", w.error().to_string()));
  }
  co_return vorn::Result<void, ApiError>();
}

asio::awaitable<vorn::Result<vorn::PbMessage, ApiError>> read_pb_message(ferrule::RecvStream& stream) {
  // The stream id is captured once and appears in every error text below.
  const std::string id = stream.id().to_string();
  std::array<std::uint8_t, 4> header{};
  if (auto r = co_await stream.read_exact(header); !r) {
    co_return vorn::err(ApiError(vorn::format("读取消息长度失败 (流 {})", id), r.error().to_string()));
  }
  auto length = frame_length(header, id);
  if (!length) co_return vorn::err(std::move(length).error());
  // The body buffer is sized only after the length has passed the frame limit, so the allocation
  // stays bounded.
  std::vector<std::uint8_t> body(*length);
  if (auto r = co_await stream.read_exact(body); !r) {
    co_return vorn::err(
        ApiError(vorn::format("读取消息体失败 (流 {}, 大小 {})", id, *length), r.error().to_string()));
  }
  co_return decode_body(body, id);
}

vorn::Result<vorn::PbMessage, ApiError> parse_response(std::span<const std::uint8_t> bytes,
                                                       const std::string& stream) {
  // Fewer than four bytes gives the same header-read text that a stream read would give, with the
  // count of bytes actually present as the cause.
  if (bytes.size() < 4) {
    return vorn::err(ApiError(vorn::format("读取消息长度失败 (流 {})", stream),
                              vorn::format("stream finished early ({} bytes read)", bytes.size())));
  }
  auto length = frame_length(bytes.first<4>(), stream);
  if (!length) return vorn::err(std::move(length).error());
  const std::span<const std::uint8_t> rest = bytes.subspan(4);
  if (rest.size() < *length) {
    return vorn::err(ApiError(vorn::format("读取消息体失败 (流 {}, 大小 {})", stream, *length),
                              vorn::format("stream finished early ({} bytes read)", rest.size())));
  }
  // Bytes after the announced length are ignored.
  return decode_body(rest.first(*length), stream);
}

std::optional<vorn::VpnNodesResponse> pushed_node_list(std::span<const std::uint8_t> content) {
  // Push content has no length header. The whole stream's content is checked against the limit
  // before it is decoded.
  if (content.size() > vorn::wire::kApiFrameLimit) return std::nullopt;
  auto message = vorn::wire::decode_envelope(content);
  if (!message || !message->has_vpn_nodes_response()) return std::nullopt;
  return std::move(*message->mutable_vpn_nodes_response());
}

std::string generate_request_id() {
  return std::to_string(g_request_ids.fetch_add(1, std::memory_order_relaxed));
}

std::string request_label(const vorn::PbMessage& request) {
  // Only VPN_NODES has a label, and any other type number yields "未知请求".
  return vorn::wire::type_number(request) == vorn::VPN_NODES ? "获取节点列表" : "未知请求";
}

}  // namespace brimlet::hysteria::simple_vorn_quic_client
