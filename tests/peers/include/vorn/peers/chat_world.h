// The support chat as the API server keeps it, for tests, the screenshot program and the
// demo: users found by their devices, one group room and a private room per user, messages
// with server-made ids, replies quoted with previews, pins, deletes, unread counts that read
// receipts move, uploaded media kept in memory by path, and the four push events, which go
// to every listener (every connection, when served by `ApiServer`).
//
// Staff actions (pin, delete, user info, transfer) are refused for users who are not staff:
// a client only hides them, the server is what enforces them.
//
// Thread-safe. Listeners are called after the world's lock is released, on the thread whose
// request caused the event.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <vorn/proto/VornAPI.pb.h>

#include "vorn/result.h"

namespace vorn::peers {

class ApiServer;

struct ChatWorldOptions {
  // The group room's name.
  std::string group_name = "VornVPN 用户群";
  // The group room has this id; private rooms and messages count up from `first_id`.
  std::int64_t group_room_id = 1;
  std::int64_t first_id = 1000;
  // Users and devices registered as staff.
  std::vector<std::string> admin_users;
  std::vector<std::string> admin_devices;
  // CHAT_ADMIN_ACTIVATE makes a device staff with this secret; empty refuses every activation.
  std::string admin_secret;
  // Milliseconds since 1970 for new messages, registrations and device activity.
  std::function<std::int64_t()> now_ms;
  // The most messages one page holds, whatever the request asks.
  int max_page = 100;
};

// The server's error texts.
namespace chat_errors {
inline constexpr auto kNoDevice = "缺少设备 ID";
inline constexpr auto kNotRegistered = "设备未注册";
inline constexpr auto kNotAdmin = "无权限：仅限客服";
inline constexpr auto kBadUserId = "用户 ID 长度须为 2 到 20 个字符";
inline constexpr auto kNoRoom = "聊天室不存在";
inline constexpr auto kNoMessage = "消息不存在";
inline constexpr auto kNoUser = "用户不存在";
inline constexpr auto kNoMedia = "媒体不存在";
inline constexpr auto kBadType = "不支持的消息类型";
inline constexpr auto kNotGroup = "只能从群聊转出";
inline constexpr auto kBadSecret = "激活密钥无效";
}  // namespace chat_errors

class ChatWorld {
 public:
  using Listener = std::function<void(const PbMessage& push)>;

  explicit ChatWorld(ChatWorldOptions options = {});
  ~ChatWorld();
  ChatWorld(const ChatWorld&) = delete;
  ChatWorld& operator=(const ChatWorld&) = delete;

  // One request envelope of a chat type: the reply envelope (type and request id of the
  // request; `error` set when refused), or none for CHAT_READ_RECEIPT, which is not answered.
  std::optional<PbMessage> handle(const PbMessage& request);

  // Every push event (a CHAT_PUSH envelope) from now on.
  std::uint64_t add_listener(Listener listener);
  void remove_listener(std::uint64_t id);

  // Seeding and inspection, for tests and the demo. Each acts as the named device would
  // through its requests, and pushes what they would push.
  Result<ChatRegisterResponse, std::string> register_device(const std::string& device, const std::string& user_id);
  Result<void, std::string> make_admin(const std::string& device);
  // Sends as `device`; a `created_at` other than 0 replaces the server's time (for fixed
  // pictures). `message_type` "system" is allowed here, unlike through requests.
  Result<ChatMessageItem, std::string> post(const std::string& device, std::int64_t room_id,
                                            const ChatSendMessageRequest& message, std::int64_t created_at = 0);
  // A system line in a room.
  ChatMessageItem post_system(std::int64_t room_id, const std::string& text, std::int64_t created_at = 0);
  Result<std::int64_t, std::string> private_room(const std::string& device);
  // What CHAT_USER_INFO reports for the device (its id is kept).
  void set_device_info(const std::string& device, const ChatDeviceInfo& info);
  void set_registered_at(const std::string& user_id, std::int64_t ms);
  // The device is no longer the user's (the user stays, perhaps with no device at all).
  void drop_device(const std::string& device);
  // Stores bytes as if uploaded; returns the media path.
  std::string put_media(const std::string& file_name, const std::string& mime_type, std::string bytes);

  std::int64_t group_room() const;
  // Messages of a room, newest first.
  std::vector<ChatMessageItem> messages(std::int64_t room_id) const;
  std::int64_t unread(const std::string& device, std::int64_t room_id) const;
  // The last message id a device's user has read in a room (0: none).
  std::int64_t last_read(const std::string& device, std::int64_t room_id) const;
  // Requests handled so far, by message type number.
  int handled(int type) const;

  struct Impl;

 private:
  void notify(std::vector<PbMessage> pushes);

  std::unique_ptr<Impl> impl_;
};

// Serves the world from a test API server: its handlers answer every chat type (scripts set
// for a type still come first, so a test can make one request fail), and every push event
// goes to every open connection. Undone when the binding goes.
class ChatWorldBinding {
 public:
  ChatWorldBinding(ApiServer& api, ChatWorld& world);
  ~ChatWorldBinding();
  ChatWorldBinding(const ChatWorldBinding&) = delete;
  ChatWorldBinding& operator=(const ChatWorldBinding&) = delete;

 private:
  ApiServer& api_;
  ChatWorld& world_;
  std::uint64_t listener_ = 0;
};

}  // namespace vorn::peers
