// Chat scenes that tests and screenshots share: people, a group conversation with every kind
// of bubble, private rooms with unread messages, and a user with devices.
#pragma once

#include <QDateTime>
#include <string>

#include "vorn/peers/chat_world.h"

namespace vorn::ui::testing {

struct ChatPeople {
  // The other people: two users and a member of staff, each on a device of their own.
  static constexpr auto kMia = "device-mia";
  static constexpr auto kOmar = "device-omar";
  static constexpr auto kStaff = "device-ava";
};

// Registers the viewer's device under `userId` (staff when `staff`) and the other people.
void seedPeople(vorn::peers::ChatWorld& world, const std::string& viewerDevice, const std::string& userId,
                bool staff = false);

// The group room: a system line, messages from three days ago, yesterday and today, the
// viewer's own, a staff message with every inline style and bullets (pinned), a mention and
// replies. `now` is the clock's time.
void seedGroupConversation(vorn::peers::ChatWorld& world, const std::string& viewerDevice, const QDateTime& now);

// A message as `device` at a given time; reply_to 0 for none.
vorn::ChatMessageItem say(vorn::peers::ChatWorld& world, const std::string& device, std::int64_t room,
                          const std::string& text, const QDateTime& at, std::int64_t replyTo = 0);
// As staff: pins a message.
void pin(vorn::peers::ChatWorld& world, const std::string& staffDevice, std::int64_t messageId);

// The user "mia" with two devices, the first connected with 25 latency results.
void seedDevices(vorn::peers::ChatWorld& world, const QDateTime& now);

}  // namespace vorn::ui::testing
