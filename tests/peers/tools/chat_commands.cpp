/*
 * Adds the chat-* commands to a peer executable's command table. Each one is a lambda holding the
 * ChatWorld by reference: it reads its words, builds a request, calls the world and prints
 * MESSAGE, REGISTERED or UNREAD lines, and serve_commands then adds OK or ERR. The helpers turn a
 * room word into an id, upload local files as media and post then print. Exceptions from at(),
 * to_number or room_of are not caught here, so serve_commands reports them as ERR. The world must
 * outlive the table and any listener that chat-support adds.
 */
#include "chat_commands.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

namespace vorn::peers::tools {
namespace {

// "group", "private:<device>" (that device's own private room) or a room id.
std::int64_t room_of(ChatWorld& world, const std::string& word) {
  if (word == "group") return world.group_room();
  // rfind with position 0 is a prefix test. substr(8) drops the eight characters of "private:", so
  // "private:abc" asks for the private room of device "abc".
  if (word.rfind("private:", 0) == 0) {
    auto r = world.private_room(word.substr(8));
    // A lookup failure becomes an exception, which serve_commands prints as "ERR <reason>".
    if (!r) throw std::invalid_argument(r.error());
    return *r;
  }
  // Any other word must be all digits, or to_number throws.
  return static_cast<std::int64_t>(to_number(word));
}

void print(const ChatMessageItem& m) {
  std::cout << "MESSAGE id=" << m.message_id() << " room=" << m.room_id() << " sender=" << m.sender_id()
            << " type=" << m.message_type() << " pinned=" << m.is_pinned() << " reply_to=" << m.reply_to_msg_id()
            << " text=" << m.content() << "\n";
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::invalid_argument("cannot read " + path);
  // Binary mode reads the bytes unchanged, with no newline translation, and the whole file goes
  // into one string.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The MIME type a client would upload the file with, by its extension.
std::string mime_of(const std::string& name) {
  const auto dot = name.rfind('.');
  // Only the text after the last dot counts, lowercased, so "A.JPG" gives "jpg" and then
  // image/jpeg. "x.tar.gz" gives "gz" and a name with no dot gives "", and both fall back to
  // application/octet-stream.
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::map<std::string, std::string> types{
      {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"png", "image/png"},    {"gif", "image/gif"},
      {"mp4", "video/mp4"},  {"pdf", "application/pdf"}, {"zip", "application/zip"}, {"txt", "text/plain"}};
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::string put_file(ChatWorld& world, const std::string& path) {
  // The upload is named by the base name only, so "/tmp/a/p.png" goes up as "p.png". The string
  // put_media returns becomes the message's media path.
  return world.put_media(std::filesystem::path(path).filename().string(), mime_of(path), read_file(path));
}

// Posts as the command's DEVICE (word 1) into its ROOM (word 2) and prints the message.
bool post_and_print(ChatWorld& world, const std::vector<std::string>& w, const ChatSendMessageRequest& m,
                    std::string& error) {
  // The words are laid out as COMMAND DEVICE ROOM ..., and at() throws if DEVICE or ROOM is
  // missing.
  auto r = world.post(w.at(1), room_of(world, w.at(2)), m);
  if (!r) {
    error = r.error();
    return false;
  }
  print(*r);
  return true;
}

}  // namespace

void add_chat_commands(std::map<std::string, Command>& commands, ChatWorld& world) {
  commands["chat-register"] = [&world](const auto& w, std::string& error) {
    // Everything from word 2 on, joined by single spaces, is the second argument for the device in
    // word 1.
    auto r = world.register_device(w.at(1), join(w, 2));
    if (!r) {
      error = r.error();
      return false;
    }
    std::cout << "REGISTERED user=" << r->user_id() << " admin=" << r->is_admin() << "\n";
    return true;
  };
  commands["chat-admin"] = [&world](const auto& w, std::string& error) {
    auto r = world.make_admin(w.at(1));
    if (!r) error = r.error();
    // The result's own truth value is the command's success. error is filled only when it failed.
    return static_cast<bool>(r);
  };
  commands["chat-send"] = [&world](const auto& w, std::string& error) {
    ChatSendMessageRequest m;
    m.set_message_type("text");
    m.set_content(join(w, 3));
    return post_and_print(world, w, m, error);
  };
  commands["chat-reply"] = [&world](const auto& w, std::string& error) {
    ChatSendMessageRequest m;
    m.set_message_type("text");
    // The form is chat-reply DEVICE ROOM MSGID TEXT..., so the text starts at word 4.
    m.set_reply_to_msg_id(static_cast<std::int64_t>(to_number(w.at(3))));
    m.set_content(join(w, 4));
    return post_and_print(world, w, m, error);
  };
  commands["chat-pin"] = [&world](const auto& w, std::string& error) {
    PbMessage q;
    q.set_type(CHAT_PIN_MESSAGE);
    auto* p = q.mutable_chat_pin_message_request();
    p->set_device_id(w.at(1));
    p->set_message_id(static_cast<std::int64_t>(to_number(w.at(2))));
    p->set_pin(true);
    // Pinning goes through the generic handle() with a PbMessage rather than post(). No reply, or
    // a reply with an empty error, counts as success.
    auto reply = world.handle(q);
    if (reply && !reply->error().empty()) error = reply->error();
    return error.empty();
  };
  commands["chat-media"] = [&world](const auto& w, std::string& error) {
    ChatSendMessageRequest m;
    m.set_message_type(w.at(3));
    m.set_media_path(put_file(world, w.at(4)));
    // The form is chat-media DEVICE ROOM TYPE FILE [THUMB|-] TEXT.... A "-" skips the thumbnail
    // but keeps the text at word 6.
    if (w.size() > 5 && w.at(5) != "-") m.set_media_thumbnail_path(put_file(world, w.at(5)));
    m.set_content(join(w, 6));
    // The files are uploaded before the post, so they stay uploaded even if the post fails.
    if (!post_and_print(world, w, m, error)) return false;
    // This line comes after the MESSAGE line and shows the paths put_media gave back.
    std::cout << "MEDIA path=" << m.media_path() << " thumbnail=" << m.media_thumbnail_path() << "\n";
    return true;
  };
  commands["chat-support"] = [&world](const auto& w, std::string&) {
    // From now on every message a user writes in a private room is answered there by this
    // device (staff), as a support agent on duty would.
    const std::string device = w.at(1);
    // device and answer are copied because w is gone once the command returns. Each call adds one
    // more listener, so two calls give two replies per message.
    const std::string answer = join(w, 2);
    world.add_listener([&world, device, answer](const PbMessage& push) {
      const auto& e = push.chat_push_event();
      if (e.event_type() != "new_message" || !e.has_message()) return;
      const auto& m = e.message();
      // Admin senders are not answered. If the device is an admin, this also keeps its own replies
      // from setting off another answer.
      if (m.sender_is_admin() || m.message_type() == "system" || e.room_id() == world.group_room()) return;
      ChatSendMessageRequest reply;
      reply.set_message_type("text");
      reply.set_content(answer);
      // The reply is threaded to the message that started it. Whether the post succeeds is
      // ignored.
      reply.set_reply_to_msg_id(m.message_id());
      (void)world.post(device, e.room_id(), reply);
    });
    return true;
  };
  commands["chat-system"] = [&world](const auto& w, std::string&) {
    // post_system gives the message directly, with no error result to check.
    print(world.post_system(room_of(world, w.at(1)), join(w, 2)));
    return true;
  };
  commands["chat-messages"] = [&world](const auto& w, std::string&) {
    for (const auto& m : world.messages(room_of(world, w.at(1)))) print(m);
    return true;
  };
  commands["chat-unread"] = [&world](const auto& w, std::string&) {
    const auto room = room_of(world, w.at(2));
    // The device comes first and the room second here, while chat-messages and chat-system take
    // the room at word 1.
    std::cout << "UNREAD n=" << world.unread(w.at(1), room) << " last_read=" << world.last_read(w.at(1), room) << "\n";
    return true;
  };
}

}  // namespace vorn::peers::tools
