/*
 * Fills a ChatWorld with sample people, a group conversation and device details for tests and
 * screenshots. say and pin wrap the world's post and handle calls, and seedGroupConversation uses
 * them to build a timeline relative to a given time, threading replies through the message ids
 * those calls return.
 */
#include "testing/sample_chat.h"

namespace vorn::ui::testing {

void seedPeople(vorn::peers::ChatWorld& world, const std::string& viewerDevice, const std::string& userId, bool staff) {
  (void)world.register_device(viewerDevice, userId);
  // The viewer becomes an admin only when staff is set; the staff person is always one.
  if (staff) (void)world.make_admin(viewerDevice);
  (void)world.register_device(ChatPeople::kMia, "mia");
  (void)world.register_device(ChatPeople::kOmar, "omar");
  (void)world.register_device(ChatPeople::kStaff, "ava");
  (void)world.make_admin(ChatPeople::kStaff);
}

vorn::ChatMessageItem say(vorn::peers::ChatWorld& world, const std::string& device, std::int64_t room,
                          const std::string& text, const QDateTime& at, std::int64_t replyTo) {
  vorn::ChatSendMessageRequest m;
  m.set_message_type("text");
  m.set_content(text);
  m.set_reply_to_msg_id(replyTo);
  // Times go to the world as milliseconds since the epoch.
  auto r = world.post(device, room, m, at.toMSecsSinceEpoch());
  // When the post yields nothing, the caller gets a default-constructed item.
  return r ? *r : vorn::ChatMessageItem{};
}

void pin(vorn::peers::ChatWorld& world, const std::string& staffDevice, std::int64_t messageId) {
  vorn::PbMessage q;
  q.set_type(vorn::CHAT_PIN_MESSAGE);
  q.mutable_chat_pin_message_request()->set_device_id(staffDevice);
  q.mutable_chat_pin_message_request()->set_message_id(messageId);
  q.mutable_chat_pin_message_request()->set_pin(true);
  // The pin is sent as a CHAT_PIN_MESSAGE request through handle, as it would arrive from a
  // client; any answer is ignored.
  world.handle(q);
}

// With now at 09:41 on 17 May, mia's question is at 09:41 on 14 May, the system line ten minutes
// earlier, the staff tip at 09:41 on 16 May, and the two replies at 08:51 and 09:21 on 17 May.
void seedGroupConversation(vorn::peers::ChatWorld& world, const std::string& viewerDevice, const QDateTime& now) {
  const auto g = world.group_room();
  const QDateTime older = now.addDays(-3);
  const QDateTime yesterday = now.addDays(-1);
  world.post_system(g, "mia joined the group", older.addSecs(-600).toMSecsSinceEpoch());
  say(world, ChatPeople::kMia, g, "Has anyone tried the Tokyo node today? It feels slow here.", older);
  const auto tip = say(world, ChatPeople::kStaff, g,
                       "**Tokyo** is back. Switch on *fastest mode* or run `vornctl speed-test`; "
                       "~~the old advice~~ no longer applies.\n- restart the app\n- pick Tokyo again",
                       yesterday);
  // The tip is pinned by the id its post returned, so it must be posted first.
  pin(world, ChatPeople::kStaff, tip.message_id());
  // The viewer replies to the tip and Omar replies to the viewer's message, giving a two-step
  // reply chain.
  const auto mine = say(world, viewerDevice, g, "@ava thanks, it works now!", now.addSecs(-50 * 60), tip.message_id());
  say(world, ChatPeople::kOmar, g, "Same here, 38 ms from Shanghai 👍", now.addSecs(-20 * 60), mine.message_id());
}

void seedDevices(vorn::peers::ChatWorld& world, const QDateTime& now) {
  (void)world.register_device("device-mia-phone", "mia");
  // Mia's registration is set to forty days before now.
  world.set_registered_at("mia", now.addDays(-40).toMSecsSinceEpoch());
  vorn::ChatDeviceInfo mac;
  mac.set_device_name("mia-mbp");
  mac.set_device_model("MacBookPro18,3");
  mac.set_os_type("macOS");
  mac.set_os_version("14.4.1");
  mac.set_app_version("1.8.2");
  mac.set_is_vpn_connected(true);
  mac.set_connected_node_name("Tokyo 1");
  mac.set_connected_node_ip("203.0.113.7");
  mac.set_connected_node_country("JP");
  mac.set_client_ip("198.51.100.23");
  mac.set_country("CN");
  mac.set_language("zh-CN");
  mac.set_time_zone("Asia/Shanghai");
  mac.set_last_active(now.addSecs(-300).toMSecsSinceEpoch());
  const char* names[] = {"Tokyo", "Osaka", "Seoul", "Singapore", "Hong Kong"};
  // Names cycle through five cities with the suffix i / 5 + 1, so i = 0 is "Tokyo 1", i = 5 "Tokyo
  // 2" and i = 24 "Hong Kong 5"; addresses end in 1 to 25. Where i % 7 is 6 (i = 6, 13, 20) the
  // ping is -1, otherwise 30 + 11 * i, from 30 ms up to 294 ms at i = 24.
  for (int i = 0; i < 25; ++i) {
    auto* s = mac.add_node_speeds();
    s->set_node_name(std::string(names[i % 5]) + " " + std::to_string(i / 5 + 1));
    s->set_node_ip("203.0.113." + std::to_string(i + 1));
    s->set_ping_ms(i % 7 == 6 ? -1 : 30 + i * 11);
  }
  // The detailed record goes to Mia's device registered in seedPeople, the sparse one below to the
  // phone registered here.
  world.set_device_info(ChatPeople::kMia, mac);
  vorn::ChatDeviceInfo phone;
  phone.set_os_type("Android");
  phone.set_os_version("14");
  phone.set_language("en");
  // The phone sets only the OS and language, leaving every other field at its default.
  world.set_device_info("device-mia-phone", phone);
}

}  // namespace vorn::ui::testing
