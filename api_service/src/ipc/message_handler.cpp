#include "ipc/message_handler.h"

#include <asio/error.hpp>

#include <optional>
#include <system_error>

#include "text.h"
#include "vorn/oslog/log.h"
#include "vorn/wire/frame.h"
#include "vorn/wire/message_type.h"

namespace vorn::api {

namespace {

constexpr const char* kLog = "local-ipc";
constexpr auto kWarn = log::Level::kWarn;

PbMessage bare_reply(int type, std::string request_id) {
  PbMessage m;
  m.set_type(static_cast<MessageType>(type));
  m.set_request_id(std::move(request_id));
  return m;
}

asio::awaitable<void> send_statistics(const PbMessage& message, VornAPI& core, LineQuota& lines) {
  if (!message.has_user_statistics_request()) {
    lines.write(kWarn, kLog, "[local-ipc] USER_STATISTICS missing payload");
    co_return;
  }
  UserStatisticsRequest statistics = message.user_statistics_request();
  core.inject_node_speeds(statistics);
  core.inject_vpn_status(statistics);
  PbMessage report = VornAPI::create_base_message(USER_STATISTICS);
  *report.mutable_user_statistics_request() = std::move(statistics);
  auto sent = co_await core.send_request_without_response(std::move(report));
  if (!sent) lines.write(kWarn, kLog, "[local-ipc] send user_statistics failed: {}", sent.error());
}

asio::awaitable<void> forward(PbMessage message, ConnectionWriter& writer, VornAPI& core, FrameCharge& charge,
                              LineQuota& lines) {
  const int type = wire::type_number(message);
  const std::string_view name = wire::message_type_to_string(type);
  // This task is aborted once its connection is gone both ways: a request still waiting for
  // its turn then ends as it does when its connection closes.
  bool turn = false;
  try {
    turn = co_await charge.take_forward_turn(type);
  } catch (const std::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
  }
  if (!turn) {
    lines.write(log::Level::kInfo, kLog, "[local-ipc] request not sent, its connection closed: type={}, req_id={}",
                name, clipped(message.request_id()));
    co_return;
  }
  // The request reaches the link as it is, not copied: it may be as large as a frame. Once
  // answered it is let go, but for its id, which the reply carries and its charge covers.
  std::optional<Result<PbMessage, APIError>> answered;
  try {
    answered.emplace(co_await core.send_request_with_response(message));
  } catch (const std::system_error& e) {
    // Aborted: nobody can take the answer.
    if (e.code() != asio::error::operation_aborted) throw;
    lines.write(log::Level::kInfo, kLog, "[local-ipc] request given up, its connection is gone: type={}, req_id={}",
                name, clipped(message.request_id()));
    co_return;
  }
  Result<PbMessage, APIError> answer = std::move(*answered);
  const std::string request_id = std::move(*message.mutable_request_id());
  message = PbMessage();
  PbMessage reply;
  if (answer) {
    reply = std::move(*answer);
  } else {
    lines.write(kWarn, kLog, "[local-ipc] server request failed: type={}, req_id={}, err={}", name,
                clipped(request_id), answer.error());
    reply = bare_reply(type, request_id);
    reply.set_error(answer.error().to_string());
  }
  // What the writer holds of it until the UI has taken it: its encoding, once it is encoded.
  charge.hold_answer(reply.ByteSizeLong() + wire::kFrameHeaderSize);
  if (auto w = co_await writer.write(std::move(reply)); !w) {
    lines.write(kWarn, kLog, "[local-ipc] failed to send response: type={}, req_id={}, err={}", name,
                clipped(request_id), w.error());
  }
}

}  // namespace

asio::awaitable<void> refuse_request(int type, std::string request_id, std::string why,
                                     std::shared_ptr<ConnectionWriter> writer, LineQuota& lines) {
  const std::string_view name = wire::message_type_to_string(type);
  lines.write(kWarn, kLog, "[local-ipc] request refused: type={}, req_id={}, err={}", name, clipped(request_id), why);
  PbMessage reply = bare_reply(type, std::move(request_id));
  reply.set_error(std::move(why));
  (void)co_await writer->write(std::move(reply));
}

bool forwarded(int type) {
  switch (type) {
    case LOCAL_START:
    case LOCAL_SET_PAUSED:
    case LOCAL_VPN_STATUS:
    case LOCAL_ON_FOREGROUND:
    case LOCAL_SPEED_TEST:
    case LOCAL_NETWORK_CHANGE:
    case LOCAL_PING:
    case USER_STATISTICS:
    case CHAT_READ_RECEIPT:
      return false;
    default:
      return true;
  }
}

asio::awaitable<void> handle_message(PbMessage message, std::shared_ptr<ConnectionWriter> writer,
                                     std::shared_ptr<VornAPI> core, FrameCharge& charge, LineQuota& lines) {
  const int type = wire::type_number(message);
  if (forwarded(type)) {
    co_await forward(std::move(message), *writer, *core, charge, lines);
    co_return;
  }
  switch (type) {
    case LOCAL_START:       // the handshake is over
    case LOCAL_SET_PAUSED:  // nothing sends it
      co_return;
    case LOCAL_VPN_STATUS:
      if (!message.has_local_vpn_status_request()) {
        lines.write(kWarn, kLog, "[local-ipc] LOCAL_VPN_STATUS missing payload");
      } else {
        core->set_vpn_status(message.local_vpn_status_request());
      }
      co_return;
    case LOCAL_ON_FOREGROUND:
      core->on_foreground();
      co_return;
    case LOCAL_SPEED_TEST:
      co_await core->request_speed_test();
      co_return;
    case LOCAL_NETWORK_CHANGE:
      core->notify_network_change();
      co_return;
    case LOCAL_PING: {
      // The reply takes the request's id and what is left of the request goes: the frame's
      // charge covers the reply, which holds as much as the request did.
      PbMessage pong = bare_reply(LOCAL_PING, std::move(*message.mutable_request_id()));
      message = PbMessage();
      (void)co_await writer->write(std::move(pong));
      co_return;
    }
    case USER_STATISTICS:
      co_await send_statistics(message, *core, lines);
      co_return;
    case CHAT_READ_RECEIPT: {
      const std::string_view name = wire::message_type_to_string(CHAT_READ_RECEIPT);
      auto sent = co_await core->send_request_without_response(std::move(message));
      if (!sent) lines.write(kWarn, kLog, "[local-ipc] fire-and-forget {} failed: {}", name, sent.error());
      co_return;
    }
    default:
      co_return;
  }
}

}  // namespace vorn::api
