/*
 * Keeps an in-memory chat service for tests: users registered through their devices, one group
 * room made at construction, private rooms made on demand, messages, read marks and uploaded
 * media, all guarded by one mutex. handle() turns a protobuf request into a reply, an error reply
 * or no reply at all. While it works, it queues push events; each public entry point swaps that
 * queue out under the lock and hands it to the listeners only after releasing the lock. Message,
 * private-room and media ids all come from one increasing counter, so ordering messages by id
 * gives creation order. ChatWorldBinding connects a world to an ApiServer by installing a handler
 * for each chat request type and forwarding every push to the server's connections.
 */
#include "vorn/peers/chat_world.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "vorn/peers/api_server.h"

namespace vorn::peers {

namespace {

// Room type strings that can_see, describe and the request cases compare against.
constexpr auto kGroup = "group";
constexpr auto kPrivate = "private";

std::int64_t system_now_ms() {
  using namespace std::chrono;
  // Default clock, used when the options supply none.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Length in UTF-16 code units, as the client counts a user id: characters beyond the Basic
// Multilingual Plane count twice.
size_t utf16_length(const std::string& s) {
  // Counts lead bytes only. A lead byte of 0xF0 or above starts a four-byte sequence and counts as
  // two units, so two ASCII letters followed by one emoji count 4.
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) == 0x80) continue;
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  // Input that is all whitespace gives an empty string, which register_device treats as no id
  // given.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The last path component of an uploaded file's name, so that a stored path never climbs.
std::string safe_name(const std::string& name) {
  // Keeps what follows the last slash or backslash, so a/b\c.txt gives c.txt; dir/, . and .. give
  // file.
  std::string base = name.substr(name.find_last_of("/\\") == std::string::npos ? 0 : name.find_last_of("/\\") + 1);
  if (base.empty() || base == "." || base == "..") return "file";
  return base;
}

}  // namespace

struct ChatWorld::Impl {
  struct User {
    std::string id;
    std::string avatar_seed;
    bool admin = false;
    std::int64_t registered_at = 0;
    std::vector<std::string> devices;  // in registration order
  };
  struct Room {
    std::int64_t id = 0;
    std::string type;
    std::string owner;  // user id of a private room
    std::map<std::int64_t, ChatMessageItem> messages;  // by id, oldest first
  };
  struct Media {
    std::string name;
    std::string mime;
    std::string bytes;
  };

  // next_id starts at first_id and supplies every id made later; the group room takes its id from
  // the options instead.
  explicit Impl(ChatWorldOptions o) : options(std::move(o)), next_id(options.first_id) {
    if (!options.now_ms) options.now_ms = system_now_ms;
    Room group;
    group.id = options.group_room_id;
    group.type = kGroup;
    rooms[group.id] = group;
  }

  ChatWorldOptions options;
  mutable std::mutex mutex;
  std::int64_t next_id;
  std::map<std::string, std::string> user_of_device;  // device -> user id
  std::map<std::string, User> users;
  // Created by touch or set_device_info, and erased by drop_device.
  std::map<std::string, ChatDeviceInfo> device_info;
  std::map<std::int64_t, Room> rooms;
  std::map<std::pair<std::string, std::int64_t>, std::int64_t> last_read;  // (user, room) -> id
  std::map<std::string, Media> media;
  // Requests seen per type, counted by handle() whether they succeed or not.
  std::map<int, int> handled;
  std::map<std::uint64_t, Listener> listeners;
  std::uint64_t next_listener = 1;
  std::vector<PbMessage> pushes;  // waiting to go out once the lock is released

  using Fail = std::string;
  template <class T>
  using R = Result<T, Fail>;

  std::int64_t fresh_id() { return next_id++; }

  // Runs on every successful device lookup, so last_active follows the device's latest request.
  void touch(const std::string& device) {
    auto& info = device_info[device];
    info.set_device_id(device);
    info.set_last_active(options.now_ms());
  }

  // An empty device id and an unknown device are refused with different errors; a match also
  // refreshes the device's activity.
  R<User*> user_for(const std::string& device) {
    if (device.empty()) return err(Fail(chat_errors::kNoDevice));
    auto it = user_of_device.find(device);
    if (it == user_of_device.end()) return err(Fail(chat_errors::kNotRegistered));
    touch(device);
    return &users.at(it->second);
  }

  R<User*> admin_for(const std::string& device) {
    auto user = user_for(device);
    if (!user) return user;
    if (!(*user)->admin) return err(Fail(chat_errors::kNotAdmin));
    return user;
  }

  // The group room is visible to everyone; a private room is visible only to its owner and to
  // admins.
  bool can_see(const User& user, const Room& room) const {
    return room.type == kGroup || user.admin || room.owner == user.id;
  }

  R<Room*> room_for(const User& user, std::int64_t id) {
    auto it = rooms.find(id);
    // A missing room and a room the user may not see give the same error.
    if (it == rooms.end() || !can_see(user, it->second)) return err(Fail(chat_errors::kNoRoom));
    return &it->second;
  }

  // Searches every room with no visibility check; only requests that require an admin use it.
  Room* room_of_message(std::int64_t message_id) {
    for (auto& [id, room] : rooms) {
      if (room.messages.count(message_id)) return &room;
    }
    return nullptr;
  }

  // Returns the user's private room, or makes one with a fresh id, so this path never gives a user
  // a second one.
  Room& private_room_of(const User& user) {
    for (auto& [id, room] : rooms) {
      if (room.type == kPrivate && room.owner == user.id) return room;
    }
    Room room;
    room.id = fresh_id();
    room.type = kPrivate;
    room.owner = user.id;
    return rooms[room.id] = room;
  }

  std::int64_t unread(const User& user, const Room& room) const {
    auto it = last_read.find({user.id, room.id});
    const std::int64_t read = it == last_read.end() ? 0 : it->second;
    std::int64_t n = 0;
    // Counts messages with ids above the read mark that the user did not send; system messages
    // have no sender, so they count too. With a mark of 5 and messages 4, 6 (the user's own) and
    // 7, the count is 1.
    for (auto m = room.messages.upper_bound(read); m != room.messages.end(); ++m) {
      if (m->second.sender_id() != user.id) ++n;
    }
    return n;
  }

  // Unread group messages that answer one of the user's own.
  std::int64_t reply_unread(const User& user) const {
    // The group room is made in the constructor and nothing here removes it, so at() finds it.
    const Room& group = rooms.at(options.group_room_id);
    auto it = last_read.find({user.id, group.id});
    const std::int64_t read = it == last_read.end() ? 0 : it->second;
    std::int64_t n = 0;
    for (auto m = group.messages.upper_bound(read); m != group.messages.end(); ++m) {
      // A message counts only if someone else sent it and it quotes one of the user's own
      // messages.
      if (m->second.sender_id() != user.id && m->second.has_reply_to_preview() &&
          m->second.reply_to_preview().sender_id() == user.id) {
        ++n;
      }
    }
    return n;
  }

  // Always reports already_registered as true; only register_device's empty-id path reports false.
  // For an admin, the private count spans every user's private room, because admins can see them
  // all.
  ChatRegisterResponse registration(const User& user) const {
    ChatRegisterResponse r;
    r.set_user_id(user.id);
    r.set_avatar_seed(user.avatar_seed);
    r.set_is_admin(user.admin);
    r.set_already_registered(true);
    std::int64_t private_unread = 0;
    for (const auto& [id, room] : rooms) {
      if (room.type == kPrivate && can_see(user, room)) private_unread += unread(user, room);
    }
    r.set_private_unread_count(private_unread);
    r.set_reply_unread_count(reply_unread(user));
    return r;
  }

  ChatRoom describe(const User& viewer, const Room& room) const {
    ChatRoom r;
    r.set_room_id(room.id);
    r.set_room_type(room.type);
    // A private room is named after its owner and always reports two members; the group room
    // reports every registered user.
    r.set_name(room.type == kGroup ? options.group_name : room.owner);
    r.set_member_count(room.type == kGroup ? static_cast<std::int32_t>(users.size()) : 2);
    r.set_unread_count(unread(viewer, room));
    if (!room.messages.empty()) *r.mutable_last_message() = room.messages.rbegin()->second;
    // Walks from the newest message, so pinned messages are listed newest first.
    for (auto m = room.messages.rbegin(); m != room.messages.rend(); ++m) {
      if (m->second.is_pinned()) *r.add_pinned_messages() = m->second;
    }
    return r;
  }

  // With a message, the event carries a full copy; with only message_id, a stub holding the id and
  // room; with neither, just the room.
  void push(const std::string& event, std::int64_t room_id, const ChatMessageItem* message,
            std::int64_t message_id = 0) {
    PbMessage p;
    p.set_type(CHAT_PUSH);
    auto* e = p.mutable_chat_push_event();
    e->set_event_type(event);
    e->set_room_id(room_id);
    if (message) {
      *e->mutable_message() = *message;
    } else if (message_id != 0) {
      e->mutable_message()->set_message_id(message_id);
      e->mutable_message()->set_room_id(room_id);
    }
    pushes.push_back(std::move(p));
  }

  R<ChatRegisterResponse> register_device(const std::string& device, const std::string& requested) {
    if (device.empty()) return err(Fail(chat_errors::kNoDevice));
    // A device that is already registered gets its existing registration, whatever id it asks for
    // now.
    if (auto it = user_of_device.find(device); it != user_of_device.end()) {
      touch(device);
      return registration(users.at(it->second));
    }
    const std::string id = trim(requested);
    // An empty or blank id is a probe: it creates nothing and answers already_registered false.
    if (id.empty()) {
      ChatRegisterResponse r;
      r.set_already_registered(false);
      return r;
    }
    const size_t length = utf16_length(id);
    // The trimmed id must be 2 to 20 UTF-16 units long.
    if (length < 2 || length > 20) return err(Fail(chat_errors::kBadUserId));
    User& user = users[id];
    // A new id creates the user, while an existing id gains this device. admin_users applies only
    // when the user is created; admin_devices applies on every registration.
    if (user.id.empty()) {
      user.id = id;
      user.avatar_seed = id;
      user.registered_at = options.now_ms();
      user.admin = std::find(options.admin_users.begin(), options.admin_users.end(), id) != options.admin_users.end();
    }
    if (std::find(options.admin_devices.begin(), options.admin_devices.end(), device) != options.admin_devices.end()) {
      user.admin = true;
    }
    // This cannot add a duplicate, because a known device has already returned above.
    user.devices.push_back(device);
    user_of_device[device] = id;
    touch(device);
    return registration(user);
  }

  R<ChatMessageItem> send(const std::string& device, std::int64_t room_id, const ChatSendMessageRequest& in,
                          bool allow_system, std::int64_t created_at) {
    auto user = user_for(device);
    if (!user) return err(user.error());
    auto room = room_for(**user, room_id);
    if (!room) return err(room.error());
    // The system type is accepted only through post(), which passes allow_system; requests that
    // come through handle() cannot use it.
    static const std::set<std::string> kTypes = {"text", "image", "video", "file"};
    if (!kTypes.count(in.message_type()) && !(allow_system && in.message_type() == "system")) {
      return err(Fail(std::string(chat_errors::kBadType) + ": " + in.message_type()));
    }
    ChatMessageItem m;
    m.set_message_id(fresh_id());
    m.set_room_id(room_id);
    m.set_sender_id((*user)->id);
    m.set_sender_nickname((*user)->id);
    m.set_sender_avatar_seed((*user)->avatar_seed);
    m.set_sender_is_admin((*user)->admin);
    m.set_message_type(in.message_type());
    m.set_content(in.content());
    m.set_media_path(in.media_path());
    m.set_media_thumbnail_path(in.media_thumbnail_path());
    m.set_media_width(in.media_width());
    m.set_media_height(in.media_height());
    m.set_media_duration(in.media_duration());
    // The quoted message must be in the same room.
    if (in.reply_to_msg_id() != 0) {
      auto quoted = (*room)->messages.find(in.reply_to_msg_id());
      if (quoted == (*room)->messages.end()) return err(Fail(chat_errors::kNoMessage));
      m.set_reply_to_msg_id(in.reply_to_msg_id());
      // The quote is the answered message without its own quote.
      ChatMessageItem preview = quoted->second;
      preview.clear_reply_to_preview();
      *m.mutable_reply_to_preview() = preview;
    }
    for (const auto& name : in.mentions()) m.add_mentions(name);
    // A created_at of 0 means now, by the world's clock.
    m.set_created_at(created_at != 0 ? created_at : options.now_ms());
    (*room)->messages[m.message_id()] = m;
    push("new_message", room_id, &m);
    return m;
  }

  // System messages carry no sender fields, so unread() counts them for every user.
  ChatMessageItem post_system(Room& room, const std::string& text, std::int64_t created_at) {
    ChatMessageItem m;
    m.set_message_id(fresh_id());
    m.set_room_id(room.id);
    m.set_message_type("system");
    m.set_content(text);
    m.set_created_at(created_at != 0 ? created_at : options.now_ms());
    room.messages[m.message_id()] = m;
    push("new_message", room.id, &m);
    return m;
  }

  // One request; the reply's payload set on `reply`, or the refusal's text.
  R<bool> answer(const PbMessage& q, PbMessage& reply) {
    // true means the reply carries a payload, false means no reply at all (read receipts), and an
    // error means its text goes into the reply's error field.
    switch (q.type()) {
      case CHAT_REGISTER: {
        auto r = register_device(q.chat_register_request().device_id(), q.chat_register_request().user_id());
        if (!r) return err(r.error());
        *reply.mutable_chat_register_response() = *r;
        return true;
      }
      case CHAT_ROOMS: {
        auto user = user_for(q.chat_rooms_request().device_id());
        if (!user) return err(user.error());
        auto* out = reply.mutable_chat_rooms_response();
        for (const auto& [id, room] : rooms) {
          if (can_see(**user, room)) *out->add_rooms() = describe(**user, room);
        }
        return true;
      }
      case CHAT_MESSAGES: {
        const auto& in = q.chat_messages_request();
        auto user = user_for(in.device_id());
        if (!user) return err(user.error());
        auto room = room_for(**user, in.room_id());
        if (!room) return err(room.error());
        // A limit of 0 or below means 50; the result is then clamped to 1 through max_page.
        const int limit = std::clamp(in.limit() <= 0 ? 50 : in.limit(), 1, options.max_page);
        auto* out = reply.mutable_chat_messages_response();
        auto& all = (*room)->messages;
        // Pages run newest first below before_msg_id, and 0 starts at the newest message. With ids
        // 1 to 10, before 8 and limit 3, the page is 7, 6, 5, and has_more is true because 4 down
        // to 1 remain.
        auto end = in.before_msg_id() == 0 ? all.end() : all.lower_bound(in.before_msg_id());
        auto it = std::make_reverse_iterator(end);
        for (; it != all.rend() && out->messages_size() < limit; ++it) *out->add_messages() = it->second;
        out->set_has_more(it != all.rend());
        return true;
      }
      case CHAT_SEND_MESSAGE: {
        const auto& in = q.chat_send_message_request();
        auto m = send(in.device_id(), in.room_id(), in, false, 0);
        if (!m) return err(m.error());
        *reply.mutable_chat_send_message_response()->mutable_message() = *m;
        return true;
      }
      case CHAT_PIN_MESSAGE: {
        const auto& in = q.chat_pin_message_request();
        // Pinning needs an admin, and the message may be in any room, private ones included.
        auto user = admin_for(in.device_id());
        if (!user) return err(user.error());
        Room* room = room_of_message(in.message_id());
        if (!room) return err(Fail(chat_errors::kNoMessage));
        room->messages[in.message_id()].set_is_pinned(in.pin());
        // Watchers get only the message id and room, not the updated message.
        push(in.pin() ? "message_pinned" : "message_unpinned", room->id, nullptr, in.message_id());
        reply.mutable_chat_pin_message_response()->set_success(true);
        return true;
      }
      case CHAT_DELETE_MESSAGE: {
        const auto& in = q.chat_delete_message_request();
        auto user = admin_for(in.device_id());
        if (!user) return err(user.error());
        Room* room = room_of_message(in.message_id());
        if (!room) return err(Fail(chat_errors::kNoMessage));
        room->messages.erase(in.message_id());
        push("message_deleted", room->id, nullptr, in.message_id());
        reply.mutable_chat_delete_message_response()->set_success(true);
        return true;
      }
      case CHAT_MEDIA_UPLOAD: {
        const auto& in = q.chat_media_upload_request();
        auto user = user_for(in.device_id());
        if (!user) return err(user.error());
        // Any registered user may upload; the returned path is what messages refer to.
        const std::string path = store_media(in.file_name(), in.mime_type(), in.file_data());
        reply.mutable_chat_media_upload_response()->set_media_path(path);
        return true;
      }
      case CHAT_MEDIA_DOWNLOAD: {
        // A download needs no device; the path alone is enough.
        auto it = media.find(q.chat_media_download_request().media_path());
        if (it == media.end()) return err(Fail(chat_errors::kNoMedia));
        auto* out = reply.mutable_chat_media_download_response();
        out->set_file_data(it->second.bytes);
        out->set_mime_type(it->second.mime);
        out->set_file_name(it->second.name);
        return true;
      }
      case CHAT_USER_INFO: {
        const auto& in = q.chat_user_info_request();
        auto viewer = admin_for(in.device_id());
        if (!viewer) return err(viewer.error());
        auto it = users.find(in.target_user_id());
        if (it == users.end()) return err(Fail(chat_errors::kNoUser));
        auto* out = reply.mutable_chat_user_info_response();
        out->set_user_id(it->second.id);
        out->set_avatar_seed(it->second.avatar_seed);
        out->set_registered_at(it->second.registered_at);
        out->set_is_admin(it->second.admin);
        // operator[] gives an empty record for a device that has none, so every device of the user
        // is listed.
        for (const auto& device : it->second.devices) *out->add_devices() = device_info[device];
        return true;
      }
      case CHAT_ADMIN_ACTIVATE: {
        const auto& in = q.chat_admin_activate_request();
        auto user = user_for(in.device_id());
        if (!user) return err(user.error());
        // An empty configured secret disables activation entirely, even for a request that also
        // sends an empty secret.
        if (options.admin_secret.empty() || in.admin_secret() != options.admin_secret) {
          return err(Fail(chat_errors::kBadSecret));
        }
        (*user)->admin = true;
        reply.mutable_chat_admin_activate_response()->set_success(true);
        return true;
      }
      case CHAT_READ_RECEIPT: {
        const auto& in = q.chat_read_receipt_request();
        auto user = user_for(in.device_id());
        if (!user) return err(user.error());
        auto room = room_for(**user, in.room_id());
        if (!room) return err(room.error());
        auto& read = last_read[{(*user)->id, in.room_id()}];
        // The read mark never moves back, so an older receipt leaves it unchanged; no reply is
        // sent.
        read = std::max(read, in.last_read_msg_id());
        return false;
      }
      case CHAT_CREATE_PRIVATE: {
        auto user = user_for(q.chat_create_private_request().device_id());
        if (!user) return err(user.error());
        *reply.mutable_chat_create_private_response()->mutable_room() = describe(**user, private_room_of(**user));
        return true;
      }
      case CHAT_TRANSFER_TO_PRIVATE: {
        const auto& in = q.chat_transfer_to_private_request();
        auto admin = admin_for(in.device_id());
        if (!admin) return err(admin.error());
        auto source = room_for(**admin, in.source_room_id());
        if (!source) return err(source.error());
        if ((*source)->type != kGroup) return err(Fail(chat_errors::kNotGroup));
        auto target = users.find(in.target_user_id());
        if (target == users.end()) return err(Fail(chat_errors::kNoUser));
        // Creates the target's private room if the target has none yet.
        Room& destination = private_room_of(target->second);
        std::int32_t moved = 0;
        // Moves every group message the target sent, keeping its id and rewriting its room id;
        // erase returns the next iterator, so the walk continues from there.
        for (auto it = (*source)->messages.begin(); it != (*source)->messages.end();) {
          if (it->second.sender_id() != target->second.id) {
            ++it;
            continue;
          }
          it->second.set_room_id(destination.id);
          destination.messages[it->first] = it->second;
          it = (*source)->messages.erase(it);
          ++moved;
        }
        // One deletion event for the whole batch, with no message id; no event when nothing moved.
        if (moved > 0) push("message_deleted", (*source)->id, nullptr);
        // A system note with the moved count is posted even when nothing moved.
        post_system(destination, "已从群聊转入 " + std::to_string(moved) + " 条消息", 0);
        // The private room in the response is described from the admin's view, so its unread count
        // is the admin's.
        auto* out = reply.mutable_chat_transfer_to_private_response();
        out->set_success(true);
        *out->mutable_private_room() = describe(**admin, destination);
        out->set_transferred_count(moved);
        return true;
      }
      default:
        // Unhandled types, CHAT_PUSH among them, are refused with the type's number.
        return err(Fail("不是聊天请求: " + std::to_string(static_cast<int>(q.type()))));
    }
  }

  std::string store_media(const std::string& name, const std::string& mime, std::string bytes) {
    // The fresh id makes every path unique, so uploads with the same name never overwrite each
    // other; after safe_name, the name part holds no slash.
    const std::string path = "/chat/media/" + std::to_string(fresh_id()) + "/" + safe_name(name);
    media[path] = Media{safe_name(name), mime, std::move(bytes)};
    return path;
  }
};

ChatWorld::ChatWorld(ChatWorldOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

ChatWorld::~ChatWorld() = default;

void ChatWorld::notify(std::vector<PbMessage> pushes) {
  // Listeners are copied under the lock and called without it, so a listener may call back into
  // this world without waiting on the mutex. Each push reaches every listener, in push order.
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(impl_->mutex);
    for (const auto& [id, l] : impl_->listeners) listeners.push_back(l);
  }
  for (const auto& p : pushes) {
    for (const auto& l : listeners) l(p);
  }
}

std::optional<PbMessage> ChatWorld::handle(const PbMessage& request) {
  PbMessage reply;
  reply.set_type(request.type());
  reply.set_request_id(request.request_id());
  bool answered = true;
  std::vector<PbMessage> pushes;
  {
    std::lock_guard lock(impl_->mutex);
    // Counted before answering, so refused and unknown requests count too.
    ++impl_->handled[static_cast<int>(request.type())];
    auto r = impl_->answer(request, reply);
    if (r) {
      answered = *r;
    } else {
      // A refusal carries no payload, only the error text, along with the request's type and id.
      reply.clear_payload();
      reply.set_error(r.error());
    }
    // Pushes queued by this request are taken out under the lock and sent only after it is
    // released.
    pushes.swap(impl_->pushes);
  }
  notify(std::move(pushes));
  // nullopt when nothing should go back, as for a read receipt.
  if (!answered) return std::nullopt;
  return reply;
}

std::uint64_t ChatWorld::add_listener(Listener listener) {
  std::lock_guard lock(impl_->mutex);
  const auto id = impl_->next_listener++;
  impl_->listeners[id] = std::move(listener);
  return id;
}

void ChatWorld::remove_listener(std::uint64_t id) {
  std::lock_guard lock(impl_->mutex);
  impl_->listeners.erase(id);
}

Result<ChatRegisterResponse, std::string> ChatWorld::register_device(const std::string& device,
                                                                     const std::string& user_id) {
  std::lock_guard lock(impl_->mutex);
  return impl_->register_device(device, user_id);
}

Result<void, std::string> ChatWorld::make_admin(const std::string& device) {
  std::lock_guard lock(impl_->mutex);
  auto user = impl_->user_for(device);
  if (!user) return err(user.error());
  (*user)->admin = true;
  return {};
}

Result<ChatMessageItem, std::string> ChatWorld::post(const std::string& device, std::int64_t room_id,
                                                     const ChatSendMessageRequest& message, std::int64_t created_at) {
  // Starts as an error with empty text and is overwritten under the lock.
  Result<ChatMessageItem, std::string> r = err(std::string());
  std::vector<PbMessage> pushes;
  {
    std::lock_guard lock(impl_->mutex);
    // allow_system is true here, so tests can post system-type messages as a user.
    r = impl_->send(device, room_id, message, true, created_at);
    pushes.swap(impl_->pushes);
  }
  notify(std::move(pushes));
  return r;
}

ChatMessageItem ChatWorld::post_system(std::int64_t room_id, const std::string& text, std::int64_t created_at) {
  ChatMessageItem m;
  std::vector<PbMessage> pushes;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->rooms.find(room_id);
    // An unknown room gives an empty message and no push.
    if (it == impl_->rooms.end()) return m;
    m = impl_->post_system(it->second, text, created_at);
    pushes.swap(impl_->pushes);
  }
  notify(std::move(pushes));
  return m;
}

Result<std::int64_t, std::string> ChatWorld::private_room(const std::string& device) {
  std::lock_guard lock(impl_->mutex);
  auto user = impl_->user_for(device);
  if (!user) return err(user.error());
  // Creates the private room on the first call.
  return impl_->private_room_of(**user).id;
}

void ChatWorld::set_device_info(const std::string& device, const ChatDeviceInfo& info) {
  std::lock_guard lock(impl_->mutex);
  auto& stored = impl_->device_info[device];
  stored = info;
  // The stored record's device id always matches the key, whatever info carried.
  stored.set_device_id(device);
}

void ChatWorld::set_registered_at(const std::string& user_id, std::int64_t ms) {
  std::lock_guard lock(impl_->mutex);
  if (auto it = impl_->users.find(user_id); it != impl_->users.end()) it->second.registered_at = ms;
}

void ChatWorld::drop_device(const std::string& device) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->user_of_device.find(device);
  if (it == impl_->user_of_device.end()) return;
  // Unlinks the device from its user. The user, the user's other devices and the user's messages
  // all stay; a user left with no devices can no longer be reached through any device.
  auto& devices = impl_->users.at(it->second).devices;
  devices.erase(std::remove(devices.begin(), devices.end(), device), devices.end());
  impl_->user_of_device.erase(it);
  impl_->device_info.erase(device);
}

std::string ChatWorld::put_media(const std::string& file_name, const std::string& mime_type, std::string bytes) {
  std::lock_guard lock(impl_->mutex);
  return impl_->store_media(file_name, mime_type, std::move(bytes));
}

std::int64_t ChatWorld::group_room() const { return impl_->options.group_room_id; }

std::vector<ChatMessageItem> ChatWorld::messages(std::int64_t room_id) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<ChatMessageItem> out;
  auto it = impl_->rooms.find(room_id);
  if (it == impl_->rooms.end()) return out;
  // Newest first.
  for (auto m = it->second.messages.rbegin(); m != it->second.messages.rend(); ++m) out.push_back(m->second);
  return out;
}

std::int64_t ChatWorld::unread(const std::string& device, std::int64_t room_id) const {
  std::lock_guard lock(impl_->mutex);
  auto d = impl_->user_of_device.find(device);
  auto r = impl_->rooms.find(room_id);
  // 0 for an unknown device or an unknown room.
  if (d == impl_->user_of_device.end() || r == impl_->rooms.end()) return 0;
  return impl_->unread(impl_->users.at(d->second), r->second);
}

std::int64_t ChatWorld::last_read(const std::string& device, std::int64_t room_id) const {
  std::lock_guard lock(impl_->mutex);
  auto d = impl_->user_of_device.find(device);
  if (d == impl_->user_of_device.end()) return 0;
  auto it = impl_->last_read.find({d->second, room_id});
  return it == impl_->last_read.end() ? 0 : it->second;
}

int ChatWorld::handled(int type) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->handled.find(type);
  return it == impl_->handled.end() ? 0 : it->second;
}

ChatWorldBinding::ChatWorldBinding(ApiServer& api, ChatWorld& world) : api_(api), world_(world) {
  // Hooks every type value from CHAT_REGISTER to CHAT_TRANSFER_TO_PRIVATE except CHAT_PUSH. The
  // handlers and the listener hold world and api by reference, so both must outlive the binding.
  for (int type = CHAT_REGISTER; type <= CHAT_TRANSFER_TO_PRIVATE; ++type) {
    if (type == CHAT_PUSH) continue;
    api_.handle(type, [&world](const PbMessage& request) {
      auto reply = world.handle(request);
      // A read receipt is not answered: the stream just ends.
      return reply ? Answer::reply(*reply) : Answer::of(Answer::Kind::kFinish);
    });
  }
  // Every push from the world goes to all open API connections.
  listener_ = world_.add_listener([&api](const PbMessage& push) { api.push(push); });
}

ChatWorldBinding::~ChatWorldBinding() {
  world_.remove_listener(listener_);
  // Passing a null handler removes each type's handler again; scripts and the default answer are
  // left untouched.
  for (int type = CHAT_REGISTER; type <= CHAT_TRANSFER_TO_PRIVATE; ++type) api_.handle(type, nullptr);
}

}  // namespace vorn::peers
