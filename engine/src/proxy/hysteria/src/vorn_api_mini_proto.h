// The tunnel's subset of the API protocol: one framed PbMessage each way on a request stream
// (a 4-byte big-endian length, then the message), and pushes as whole unidirectional streams.
// Both directions from the server are bounded by 10,485,760 bytes.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <vorn/proto/VornAPI.pb.h>

#include "ferrule/recv_stream.h"
#include "ferrule/send_stream.h"
#include "vorn/result.h"

namespace brimlet::hysteria {

// An API link error: its own text, and what caused it below (not part of its display form).
struct ApiError {
  std::string text;
  std::optional<std::string> cause;

  ApiError() = default;
  ApiError(std::string t) : text(std::move(t)) {}
  ApiError(std::string t, std::string c) : text(std::move(t)), cause(std::move(c)) {}
  std::string to_string() const { return text; }
  // "text: cause", for tests and diagnostics.
  std::string debug_string() const { return cause ? text + ": " + *cause : text; }
};

namespace simple_vorn_quic_client {

// "写入消息长度失败" / "写入消息体失败".
asio::awaitable<vorn::Result<void, ApiError>> write_pb_message(ferrule::SendStream& stream,
                                                               const vorn::PbMessage& message);

// Exactly one framed message: "读取消息长度失败 (流 {})", "消息过大 ({} 字节) (流 {})" (the body
// is not read), "读取消息体失败 (流 {}, 大小 {})", "解析消息失败 (流 {}, 大小 {})".
asio::awaitable<vorn::Result<vorn::PbMessage, ApiError>> read_pb_message(ferrule::RecvStream& stream);

// The same rules on bytes already read (the response's whole stream), for what cannot run a
// stream: the stream's text stands in the messages.
vorn::Result<vorn::PbMessage, ApiError> parse_response(std::span<const std::uint8_t> bytes,
                                                       const std::string& stream);

// A push stream's content: the node list it carries, or nothing (undecodable, or another
// payload).
std::optional<vorn::VpnNodesResponse> pushed_node_list(std::span<const std::uint8_t> content);

// "1", "2", ... over the life of the process.
std::string generate_request_id();

// "获取节点列表" for VPN_NODES, "未知请求" for every other type.
std::string request_label(const vorn::PbMessage& request);

}  // namespace simple_vorn_quic_client

}  // namespace brimlet::hysteria
