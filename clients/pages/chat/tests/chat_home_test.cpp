// The chat home over the chat world: the registration check and form, the room list and its
// reloads, the private-chat entry and the staff's list.
#include <gtest/gtest.h>

#include "support/chat_test_support.h"

namespace vorn::ui::test {
namespace {

using testing::ChatPeople;

TEST(ChatHome, UnregisteredDeviceGetsTheFormWhoseChecksComeBeforeAnyRequest) {
  ChatFlow w;
  testing::seedPeople(w.world(), "someone-else", "zed");
  auto& home = w.startHome();
  // Still loading right after start, because the registration check has not been answered yet.
  EXPECT_TRUE(home.loading());
  ASSERT_TRUE(waitUntil([&] { return !home.loading(); }));
  EXPECT_FALSE(home.registered());
  EXPECT_FALSE(home.error());
  ASSERT_NE(home.registerForm(), nullptr);
  auto& form = *home.registerForm();

  struct Case {
    QString typed;
    QString error;
  };
  // Inputs rejected by the form itself. Blank text is empty once trimmed. One character is too
  // short and 21 is too long. Eleven emoji are only 11 characters but 22 UTF-16 units, and the
  // form rejects them as too long.
  const Case cases[] = {
      {QStringLiteral("   "), QStringLiteral("Please enter a user ID")},
      {QStringLiteral("x"), QStringLiteral("The user ID must be 2 to 20 characters long")},
      {QString(21, QLatin1Char('x')), QStringLiteral("The user ID must be 2 to 20 characters long")},
      {QStringLiteral("\U0001F600").repeated(11), QStringLiteral("The user ID must be 2 to 20 characters long")},
  };
  for (const auto& c : cases) {
    form.setUserId(c.typed);
    form.submit();
    EXPECT_EQ(form.errorText(), c.error) << c.typed.toStdString();
    EXPECT_FALSE(form.submitting());
  }
  // The one register call is the check made at start. None of the four rejected submits reached
  // the service.
  EXPECT_EQ(w.fakes.chat.count(vorn::CHAT_REGISTER), 1);  // only the check

  // A refusal by the server is shown with its text; the user can try again.
  w.fakes.chat.failNext(vorn::CHAT_REGISTER, ApiError::reply(QStringLiteral("用户 ID 已被占用")));
  form.setUserId(QStringLiteral("  ab  "));
  form.submit();
  EXPECT_TRUE(form.submitting());
  // Starting a new submit clears the previous error at once.
  EXPECT_EQ(form.errorText(), QString());
  ASSERT_TRUE(waitUntil([&] { return !form.submitting(); }));
  EXPECT_EQ(form.errorText(), QStringLiteral("Registration failed: the server said: 用户 ID 已被占用"));

  // The same text is submitted again. No failure is queued now, so it succeeds.
  form.submit();
  ASSERT_TRUE(waitUntil([&] { return home.registered(); }));
  EXPECT_EQ(home.userId(), QStringLiteral("ab"));  // trimmed
  const auto sent = w.fakes.chat.requestsOf(vorn::CHAT_REGISTER).back().chat_register_request();
  EXPECT_EQ(sent.user_id(), "ab");
  EXPECT_EQ(sent.device_id(), w.me());
  ASSERT_TRUE(waitUntil([&] { return !home.rooms().empty(); }));
  // After registering, the rooms load and the empty group shows its placeholder preview.
  EXPECT_EQ(home.groupPreview(), QStringLiteral("No messages yet"));
  EXPECT_EQ(home.privatePreview(), QStringLiteral("Talk to our support in private"));
}

TEST(ChatHome, AFailedCheckShowsTheConnectionFailedViewForGood) {
  ChatFlow w;
  w.registerMe();
  // The registration check gets no answer. The log line shows the raw "no response" error.
  w.fakes.chat.setConnected(false);
  auto& home = w.startHome();
  ASSERT_TRUE(waitUntil([&] { return !home.loading(); }));
  EXPECT_TRUE(home.error());
  EXPECT_FALSE(home.registered());
  EXPECT_EQ(home.registerForm(), nullptr);
  EXPECT_TRUE(w.fakes.log.has(QStringLiteral("检查聊天注册状态失败: no response")));
  // Pushes change nothing while not registered.
  w.fakes.chat.setConnected(true);
  // A group message posted by mia reaches the home as a push.
  ASSERT_TRUE(w.world().post(ChatPeople::kMia, w.world().group_room(), [] {
    vorn::ChatSendMessageRequest m;
    m.set_message_type("text");
    m.set_content("hello");
    return m;
  }()));
  spin(50ms);
  // The home did not register, so the push asks for no room list.
  EXPECT_EQ(w.fakes.chat.count(vorn::CHAT_ROOMS), 0);
}

TEST(ChatHome, RegisteredUserSeesUnreadCountsPreviewsAndReloadsOnEveryPush) {
  ChatFlow w;
  w.registerMe();
  const auto g = w.world().group_room();
  // Adds 100 unread messages, so the badge must cap at "99+".
  for (int i = 0; i < 100; ++i) testing::say(w.world(), ChatPeople::kMia, g, "m" + std::to_string(i), w.fakes.clock.now());
  auto& home = w.startHome();
  ASSERT_TRUE(waitUntil([&] { return !home.loading(); }));
  // The spinner stays until the rooms are in.
  EXPECT_FALSE(home.rooms().empty());
  EXPECT_EQ(home.groupBadge(), QStringLiteral("99+"));
  EXPECT_EQ(home.groupPreview(), QStringLiteral("mia: m99"));
  EXPECT_EQ(home.privateBadge(), QString());

  // Any push, of any room, reloads the list.
  const int before = w.fakes.chat.count(vorn::CHAT_ROOMS);
  // This is omar's private room, not one the home shows. Its push still reloads the list.
  const auto other = *w.world().private_room(ChatPeople::kOmar);
  testing::say(w.world(), ChatPeople::kOmar, other, "private\nline two", w.fakes.clock.now());
  ASSERT_TRUE(waitUntil([&] { return w.fakes.chat.count(vorn::CHAT_ROOMS) == before + 1; }));

  const auto mine = *w.world().private_room(w.me());
  auto picture = vorn::ChatSendMessageRequest();
  picture.set_message_type("image");
  picture.set_media_path("/chat/media/1/p.jpg");
  ASSERT_TRUE(w.world().post(ChatPeople::kStaff, mine, picture));
  // A staff image in my private room raises the private badge to 1. The preview uses the sender's
  // name and "[image]" in place of the content.
  ASSERT_TRUE(waitUntil([&] { return home.privateBadge() == QStringLiteral("1"); }));
  EXPECT_EQ(home.privatePreview(), QStringLiteral("ava: [image]"));
}

TEST(ChatHome, TwoQuickTapsOnThePrivateEntryMakeOneRoom) {
  ChatFlow w;
  w.registerMe();
  auto& home = w.startHome();
  ASSERT_TRUE(waitUntil([&] { return home.registered() && !home.loading(); }));
  // Holding the answer keeps the first request open, so the second tap comes while it is still in
  // flight.
  w.fakes.chat.hold(vorn::CHAT_CREATE_PRIVATE);
  home.openPrivateChat();
  home.openPrivateChat();
  // The second tap sent nothing.
  EXPECT_EQ(w.fakes.chat.count(vorn::CHAT_CREATE_PRIVATE), 1);
  w.fakes.chat.releaseAll(vorn::CHAT_CREATE_PRIVATE);
  ASSERT_TRUE(waitUntil([&] { return w.opened.size() == 1; }));
  auto* room = w.opened.front();
  EXPECT_EQ(room->title(), QStringLiteral("Private support"));
  EXPECT_TRUE(room->isPrivate());
  EXPECT_EQ(room->roomId(), *w.world().private_room(w.me()));
  // Still open: taps do nothing; once it is closed the entry works again and the list reloads.
  home.openPrivateChat();
  EXPECT_EQ(w.fakes.chat.count(vorn::CHAT_CREATE_PRIVATE), 1);
  const int rooms = w.fakes.chat.count(vorn::CHAT_ROOMS);
  // Closing the room reloads the list immediately, before any event processing.
  home.roomClosed(room);
  EXPECT_EQ(w.fakes.chat.count(vorn::CHAT_ROOMS), rooms + 1);
  home.openPrivateChat();
  EXPECT_EQ(w.fakes.chat.count(vorn::CHAT_CREATE_PRIVATE), 2);

  // A failure is logged and shown, and the entry is open again.
  ASSERT_TRUE(waitUntil([&] { return w.opened.size() == 2; }));
  home.roomClosed(w.opened.back());
  // Only the next create-private request fails, with a link error.
  w.fakes.chat.failNext(vorn::CHAT_CREATE_PRIVATE, ApiError::link(QStringLiteral("no response")));
  home.openPrivateChat();
  ASSERT_TRUE(waitUntil([&] { return !w.snacks.isEmpty(); }));
  // The snackbar shows a user-facing text, while the log keeps the raw error.
  EXPECT_EQ(w.snacks.back(), QStringLiteral("创建私聊失败: the VornVPN service did not answer"));
  EXPECT_TRUE(w.fakes.log.has(QStringLiteral("创建私聊失败: no response")));
  home.openPrivateChat();
  // The failed tap was the third request and this is the fourth, so the entry opened again after
  // the failure.
  EXPECT_EQ(w.fakes.chat.count(vorn::CHAT_CREATE_PRIVATE), 4);
}

TEST(ChatHome, StaffSeeEveryPrivateRoomMostUnreadFirst) {
  ChatFlow w;
  // Registers as staff, which is what the second argument selects in this test.
  w.registerMe("kai", true);
  const auto now = w.fakes.clock.now();
  testing::say(w.world(), ChatPeople::kOmar, *w.world().private_room(ChatPeople::kOmar), "one", now);
  for (int i = 0; i < 3; ++i) testing::say(w.world(), ChatPeople::kMia, *w.world().private_room(ChatPeople::kMia), "x", now);
  auto& home = w.startHome();
  ASSERT_TRUE(waitUntil([&] { return home.registered() && !home.loading(); }));
  EXPECT_TRUE(home.isAdmin());
  EXPECT_EQ(home.adminLabel(), QStringLiteral("Admin"));
  // The header counts the two private rooms that have messages.
  EXPECT_EQ(home.privateHeader(), QStringLiteral("私聊列表 (2)"));
  const auto list = home.privateRooms();
  ASSERT_EQ(list.size(), 2);
  // Mia's room, with 3 unread, comes before omar's room, with 1.
  EXPECT_EQ(list[0].toMap()[QStringLiteral("name")], QStringLiteral("mia"));
  EXPECT_EQ(list[0].toMap()[QStringLiteral("badge")], QStringLiteral("3"));
  EXPECT_EQ(list[1].toMap()[QStringLiteral("preview")], QStringLiteral("omar: one"));
  home.openPrivateRoom(1);
  ASSERT_EQ(w.opened.size(), 1);
  EXPECT_EQ(w.opened[0]->title(), QStringLiteral("omar"));
  EXPECT_TRUE(w.opened[0]->isAdmin());
  // A row index past the end opens nothing.
  home.openPrivateRoom(7);  // no such row
  EXPECT_EQ(w.opened.size(), 1);
}

TEST(ChatHome, OnlyTheReplyToTheNewestRoomLoadIsApplied) {
  ChatFlow w;
  w.registerMe();
  auto& home = w.startHome();
  ASSERT_TRUE(waitUntil([&] { return home.registered() && !home.loading(); }));
  w.fakes.chat.hold(vorn::CHAT_ROOMS);
  // Holding the list call keeps every load unanswered, so the replies can be released out of order
  // below.
  home.loadRooms();  // answered with an empty group
  testing::say(w.world(), ChatPeople::kMia, w.world().group_room(), "newer", w.fakes.clock.now());
  home.loadRooms();  // and the push's own load: both see the message
  // Three held loads: the two explicit ones and one started by the push for mia's message.
  ASSERT_TRUE(waitUntil([&] { return w.fakes.chat.heldCount(vorn::CHAT_ROOMS) == 3; }));
  // Newest first, the oldest last: the late old reply must not undo the newer list.
  w.fakes.chat.releaseAt(vorn::CHAT_ROOMS, 2);
  EXPECT_EQ(home.groupPreview(), QStringLiteral("mia: newer"));
  // The older replies arrive after the newest was applied and must be ignored.
  w.fakes.chat.releaseAt(vorn::CHAT_ROOMS, 1);
  w.fakes.chat.releaseAt(vorn::CHAT_ROOMS, 0);
  EXPECT_EQ(home.groupPreview(), QStringLiteral("mia: newer"));
}

}  // namespace
}  // namespace vorn::ui::test
