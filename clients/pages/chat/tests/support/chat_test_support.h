// Shared pieces of the chat's tests: messages, event-loop waits and a chat world with users.
#pragma once

#include <string>

#include "pages/tests/support/screens_world.h"
#include "vorn/proto/VornAPI.pb.h"

namespace vorn::ui::test {

inline vorn::ChatMessageItem textMessage(qint64 id, const std::string& sender, const std::string& content,
                                         qint64 createdAt = 0) {
  vorn::ChatMessageItem m;
  m.set_message_id(id);
  m.set_sender_id(sender);
  m.set_sender_nickname(sender);
  m.set_message_type("text");
  m.set_content(content);
  m.set_created_at(createdAt);
  return m;
}

}  // namespace vorn::ui::test
