#include "chat_commands.h"

#include <iostream>

namespace vorn::peers::tools {
namespace {

// "group", "private:<device>" (that device's own private room) or a room id.
std::int64_t room_of(ChatWorld& world, const std::string& word) {
  if (word == "group") return world.group_room();
  if (word.rfind("private:", 0) == 0) {
    auto r = world.private_room(word.substr(8));
    if (!r) throw std::invalid_argument(r.error());
    return *r;
  }
  return static_cast<std::int64_t>(to_number(word));
}

void print(const ChatMessageItem& m) {
  std::cout << "MESSAGE id=" << m.message_id() << " room=" << m.room_id() << " sender=" << m.sender_id()
            << " type=" << m.message_type() << " pinned=" << m.is_pinned() << " reply_to=" << m.reply_to_msg_id()
            << " text=" << m.content() << "\n";
}

}  // namespace

void add_chat_commands(std::map<std::string, Command>& commands, ChatWorld& world) {
  commands["chat-register"] = [&world](const auto& w, std::string& error) {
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
    return static_cast<bool>(r);
  };
  commands["chat-send"] = [&world](const auto& w, std::string& error) {
    ChatSendMessageRequest m;
    m.set_message_type("text");
    m.set_content(join(w, 3));
    auto r = world.post(w.at(1), room_of(world, w.at(2)), m);
    if (!r) {
      error = r.error();
      return false;
    }
    print(*r);
    return true;
  };
  commands["chat-system"] = [&world](const auto& w, std::string&) {
    print(world.post_system(room_of(world, w.at(1)), join(w, 2)));
    return true;
  };
  commands["chat-messages"] = [&world](const auto& w, std::string&) {
    for (const auto& m : world.messages(room_of(world, w.at(1)))) print(m);
    return true;
  };
  commands["chat-unread"] = [&world](const auto& w, std::string&) {
    const auto room = room_of(world, w.at(2));
    std::cout << "UNREAD n=" << world.unread(w.at(1), room) << " last_read=" << world.last_read(w.at(1), room) << "\n";
    return true;
  };
}

}  // namespace vorn::peers::tools
