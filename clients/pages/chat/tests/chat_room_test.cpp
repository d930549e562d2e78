// The chat room over the chat world: loads, paging, pushes, sending with replies and
// mentions, read receipts, the action sheets with their gating, transfers, the profile and
// the diagnostic log.
#include <gtest/gtest.h>

#include <algorithm>

#include "pages/chat/file_size.h"
#include "pages/chat/user_detail_model.h"
#include "support/chat_test_support.h"

namespace vorn::ui::test {
namespace {

using testing::ChatPeople;

// Returns the last-read id of every read receipt sent, in the order the receipts were sent.
std::vector<qint64> readReceipts(const testing::FakeChatApi& chat) {
  std::vector<qint64> out;
  for (const auto& m : chat.requestsOf(vorn::CHAT_READ_RECEIPT)) out.push_back(m.chat_read_receipt_request().last_read_msg_id());
  return out;
}

// Posts a text message into the fake world, timestamped with the fake clock.
vorn::ChatMessageItem post(ChatFlow& w, const std::string& device, std::int64_t room, const std::string& text) {
  return testing::say(w.world(), device, room, text, w.fakes.clock.now());
}

// The group with one message of mia's, open and loaded, with that message as reply target.
struct Answering {
  std::unique_ptr<ChatRoomPageState> room;
  vorn::ChatMessageItem question;
};
// Registers, posts mia's question, opens the group, waits for the first page, and sets the
// question as the reply target by its id as text.
Answering answeringMia(ChatFlow& w) {
  const auto reg = w.registerMe();
  const auto question = post(w, ChatPeople::kMia, w.world().group_room(), "question");
  auto room = w.room(w.world().group_room(), QStringLiteral("group"), reg);
  // Uses EXPECT because gtest's ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(waitUntil([&] { return room->messages()->rowCount() == 1; }));
  room->setReplyTo(QString::number(question.message_id()));
  return {std::move(room), question};
}

TEST(ChatRoom, EmptyRoomShowsNothingSendsNoReceiptAndNeverPages) {
  ChatFlow w;
  const auto reg = w.registerMe();
  auto room = w.room(w.world().group_room(), QStringLiteral("group"), reg);
  // Waits for the one first-page request, then spins so any late work can happen.
  ASSERT_TRUE(waitUntil([&] { return w.fakes.chat.count(vorn::CHAT_MESSAGES) == 1; }));
  spin(30ms);
  EXPECT_TRUE(room->messages()->isEmpty());
  // Scrolling to the top and loadMore in an empty room must ask for nothing more.
  room->onScroll(0);
  room->loadMore();
  room->dispose();
  EXPECT_EQ(w.fakes.chat.count(vorn::CHAT_MESSAGES), 1);
  EXPECT_TRUE(readReceipts(w.fakes.chat).empty());
  const auto first = w.fakes.chat.requestsOf(vorn::CHAT_MESSAGES)[0].chat_messages_request();
  // The first page asks for the newest messages (before id 0) with a page size of 50.
  EXPECT_EQ(first.before_msg_id(), 0);
  EXPECT_EQ(first.limit(), 50);
}

TEST(ChatRoom, PagingAsksOnceAtATimeAndStopsWhenNothingRemains) {
  ChatFlow w;
  const auto reg = w.registerMe();
  const auto g = w.world().group_room();
  // 120 messages make three pages of 50, 50 and 20.
  for (int i = 0; i < 120; ++i) post(w, ChatPeople::kMia, g, "m" + std::to_string(i));
  auto room = w.room(g, QStringLiteral("group"), reg);
  ASSERT_TRUE(waitUntil([&] { return room->messages()->rowCount() == 50; }));
  EXPECT_TRUE(room->hasMore());
  // Row 0 holds the newest message.
  EXPECT_EQ(contents(*room).front(), QStringLiteral("m119"));
  // The read receipt names the newest message.
  EXPECT_EQ(readReceipts(w.fakes.chat), std::vector<qint64>{w.world().messages(g).front().message_id()});

  // At 101, no page is asked for.
  room->onScroll(101);  // not near the oldest yet
  EXPECT_EQ(w.fakes.chat.count(vorn::CHAT_MESSAGES), 1);
  w.fakes.chat.hold(vorn::CHAT_MESSAGES);
  // Of these three scrolls, made while the answer is held, only one request goes out.
  room->onScroll(100);
  room->onScroll(40);
  room->onScroll(0);
  EXPECT_EQ(w.fakes.chat.count(vorn::CHAT_MESSAGES), 2);
  EXPECT_EQ(w.fakes.chat.requestsOf(vorn::CHAT_MESSAGES)[1].chat_messages_request().before_msg_id(),
            room->messages()->messages().back().message_id());
  w.fakes.chat.releaseAll(vorn::CHAT_MESSAGES);
  ASSERT_TRUE(waitUntil([&] { return room->messages()->rowCount() == 100; }));
  // Rows 0 to 49 are m119 down to m70, so row 50 is m69.
  EXPECT_EQ(contents(*room)[50], QStringLiteral("m69"));
  room->onScroll(0);
  // The third page has only 20 messages, which ends the paging.
  ASSERT_TRUE(waitUntil([&] { return room->messages()->rowCount() == 120; }));
  EXPECT_FALSE(room->hasMore());
  room->onScroll(0);
  room->loadMore();
  // Once hasMore is false, neither scrolling nor loadMore asks again, so the count stays at 3.
  EXPECT_EQ(w.fakes.chat.count(vorn::CHAT_MESSAGES), 3);
  // Older pages bring no read receipt.
  EXPECT_EQ(readReceipts(w.fakes.chat).size(), 1u);
  // Leaving reports the newest message as read, and the count drops to nothing.
  room->dispose();
  // dispose sends a receipt for the newest message, and the world's unread count for me goes to
  // zero.
  EXPECT_EQ(w.world().unread(w.me(), g), 0);
}

TEST(ChatRoom, PushesOfThisRoomShowAtOnceOtherRoomsChangeNothing) {
  ChatFlow w;
  const auto reg = w.registerMe();
  const auto g = w.world().group_room();
  post(w, ChatPeople::kMia, g, "first");
  auto room = w.room(g, QStringLiteral("group"), reg);
  ASSERT_TRUE(waitUntil([&] { return room->messages()->rowCount() == 1; }));
  QSignalSpy scrolled(room.get(), &ChatRoomPageState::scrollToNewestRequested);
  const int loads = w.fakes.chat.count(vorn::CHAT_MESSAGES);

  // A push from another room leaves the rows as they are and asks for no scroll.
  post(w, ChatPeople::kOmar, *w.world().private_room(ChatPeople::kOmar), "elsewhere");
  spin(30ms);
  EXPECT_EQ(contents(*room), QStringList{"first"});
  EXPECT_EQ(scrolled.count(), 0);

  const auto fresh = post(w, ChatPeople::kOmar, g, "second");
  ASSERT_TRUE(waitUntil([&] { return room->messages()->rowCount() == 2; }));
  EXPECT_EQ(contents(*room), (QStringList{"second", "first"}));
  EXPECT_EQ(scrolled.count(), 1);
  EXPECT_EQ(readReceipts(w.fakes.chat).back(), fresh.message_id());
  // The pushed message is inserted without a reload of the page.
  EXPECT_EQ(w.fakes.chat.count(vorn::CHAT_MESSAGES), loads);  // no reload for a new message
}

// Pushes travel on streams of their own and can reach the room in any order. Whatever the
// order, the room shows its messages by id, scrolls only to a message that is the newest, and
// never reports a message read after a newer one.
TEST(ChatRoom, PushesThatCrossLandInMessageOrderAndReadReceiptsNeverGoBack) {
  struct Case {
    const char* name;
    // Each entry picks one of the three held messages by age and releases it next.
    std::vector<int> delivery;  // which of the three new messages comes next (0: the oldest)
  };
  const Case cases[] = {
      {"in order", {0, 1, 2}},
      {"newest first", {2, 1, 0}},
      {"the oldest last", {1, 2, 0}},
      {"the middle one last", {0, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatFlow w;
    const auto reg = w.registerMe();
    const auto g = w.world().group_room();
    const auto loaded = post(w, ChatPeople::kMia, g, "loaded");
    auto room = w.room(g, QStringLiteral("group"), reg);
    ASSERT_TRUE(waitUntil([&] { return room->messages()->rowCount() == 1; })) << "waited for the first page";
    QSignalSpy scrolled(room.get(), &ChatRoomPageState::scrollToNewestRequested);

    // While pushes are held, the fake queues them instead of delivering them.
    w.fakes.chat.holdPushes(true);
    std::vector<vorn::ChatMessageItem> fresh;
    for (const char* text : {"one", "two", "three"}) fresh.push_back(post(w, ChatPeople::kOmar, g, text));
    ASSERT_TRUE(waitUntil([&] { return w.fakes.chat.heldPushCount() == 3; })) << "waited for the three pushes";

    // Mirrors the fake's queue of held pushes, so a message id maps to its current position there.
    std::vector<qint64> held{fresh[0].message_id(), fresh[1].message_id(), fresh[2].message_id()};
    std::vector<qint64> expectedReceipts{loaded.message_id()};
    int expectedScrolls = 0;
    for (int k : c.delivery) {
      const qint64 id = fresh[static_cast<size_t>(k)].message_id();
      const auto at = std::find(held.begin(), held.end(), id);
      // releasePushAt takes a position in the current queue. Erasing from the mirror keeps the
      // positions in step after each release.
      w.fakes.chat.releasePushAt(static_cast<int>(at - held.begin()));
      held.erase(at);
      // A receipt and a scroll follow only a new highest id. For "newest first" (2, 1, 0), only
      // "three" counts, giving receipts [loaded, three] and 1 scroll. For "the oldest last" (1, 2,
      // 0), "two" and "three" count, giving 2 scrolls.
      if (id > expectedReceipts.back()) {
        expectedReceipts.push_back(id);
        ++expectedScrolls;
      }
      // Newest first at every step, and the view follows only a new newest message.
      std::vector<qint64> ids;
      for (const auto& m : room->messages()->messages()) ids.push_back(m.message_id());
      // The ids are newest first, so reading them reversed must give ascending order.
      EXPECT_TRUE(std::is_sorted(ids.rbegin(), ids.rend())) << "after message " << k;
      EXPECT_EQ(scrolled.count(), expectedScrolls) << "after message " << k;
      EXPECT_EQ(room->messages()->rowOf(id).has_value(), true);
    }
    EXPECT_EQ(contents(*room), (QStringList{"three", "two", "one", "loaded"}));
    EXPECT_EQ(readReceipts(w.fakes.chat), expectedReceipts);
    // The world's last-read id ends at the newest message, whatever the order of arrival.
    EXPECT_EQ(w.world().last_read(w.me(), g), fresh[2].message_id());

    // Leaving reports the newest once more, though it was reported already.
    room->dispose();
    // dispose always reports the newest message, even though it was already reported.
    expectedReceipts.push_back(fresh[2].message_id());
    EXPECT_EQ(readReceipts(w.fakes.chat), expectedReceipts);
    EXPECT_EQ(w.world().unread(w.me(), g), 0);
  }
}

// The own message comes back twice: in the send reply and as a push, in either order.
TEST(ChatRoom, ASendWithReplyAndMentionsGivesOneBubbleWhicheverArrivesFirst) {
  // Runs once with the push arriving first and once with the send reply arriving first.
  for (bool pushFirst : {true, false}) {
    SCOPED_TRACE(pushFirst ? "push first" : "reply first");
    ChatFlow w;
    const auto g = w.world().group_room();
    auto [room, question] = answeringMia(w);
    EXPECT_TRUE(room->replyActive());
    EXPECT_EQ(room->replyTitle(), QStringLiteral("Replying to mia"));
    EXPECT_EQ(room->replyText(), QStringLiteral("question"));
    if (pushFirst) {
      // Holding the send reply lets the push land first. Holding pushes lets the reply land first.
      w.fakes.chat.hold(vorn::CHAT_SEND_MESSAGE);
    } else {
      w.fakes.chat.holdPushes(true);
    }
    // The content is trimmed at both ends. Mentions come from the trimmed text, keeping
    // punctuation and duplicates.
    room->setDraft(QStringLiteral("  @alice hi @bob, and @alice  "));
    room->sendTextMessage();
    EXPECT_TRUE(room->sending());
    EXPECT_EQ(room->draft(), QString());  // cleared at once
    // The second call finds an empty draft with a send already in flight, and sends nothing.
    room->sendTextMessage();                // nothing to send, and one send at a time
    EXPECT_EQ(w.fakes.chat.count(vorn::CHAT_SEND_MESSAGE), 1);
    const auto sent = w.fakes.chat.requestsOf(vorn::CHAT_SEND_MESSAGE)[0].chat_send_message_request();
    EXPECT_EQ(sent.content(), "@alice hi @bob, and @alice");
    EXPECT_EQ(sent.reply_to_msg_id(), question.message_id());
    EXPECT_EQ(std::vector<std::string>(sent.mentions().begin(), sent.mentions().end()),
              (std::vector<std::string>{"alice", "bob,", "alice"}));

    if (pushFirst) {
      // The push alone is enough to show the bubble before the reply arrives.
      ASSERT_TRUE(waitUntil([&] { return room->messages()->rowCount() == 2; }));
      w.fakes.chat.releaseAll(vorn::CHAT_SEND_MESSAGE);
    } else {
      ASSERT_TRUE(waitUntil([&] { return !room->sending(); }));
      EXPECT_EQ(room->messages()->rowCount(), 2);
      w.fakes.chat.holdPushes(false);
    }
    // Gives the second arrival time to add a duplicate bubble, which the next check rules out.
    spin(30ms);
    EXPECT_EQ(contents(*room), (QStringList{"@alice hi @bob, and @alice", "question"}));
    EXPECT_FALSE(room->sending());
    EXPECT_FALSE(room->replyActive());
    const auto mine = w.world().messages(g).front();
    EXPECT_EQ(readReceipts(w.fakes.chat).back(), mine.message_id());
    // Row 0 is the new message, marked as my own.
    EXPECT_TRUE(room->messages()->data(room->messages()->index(0), ChatMessageModel::IsOwnRole).toBool());
    // The reply text is shown as "sender: content" of the message replied to.
    EXPECT_EQ(room->messages()->data(room->messages()->index(0), ChatMessageModel::ReplyTextRole).toString(),
              QStringLiteral("mia: question"));
  }
}

TEST(ChatRoom, AFailedSendKeepsTheReplyTargetButNotTheText) {
  ChatFlow w;
  auto [room, question] = answeringMia(w);
  // A draft of nothing but white space sends nothing.
  room->setDraft(QStringLiteral("   \n\t "));
  room->sendTextMessage();
  EXPECT_EQ(w.fakes.chat.count(vorn::CHAT_SEND_MESSAGE), 0);  // only white space

  // With the service unreachable, the send fails.
  w.fakes.chat.setConnected(false);
  room->setDraft(QStringLiteral("lost words"));
  room->sendTextMessage();
  ASSERT_TRUE(waitUntil([&] { return !room->sending(); }));
  EXPECT_EQ(w.snacks, QStringList{"Could not send: the VornVPN service did not answer"});
  // The failed text is not put back into the draft.
  EXPECT_EQ(room->draft(), QString());
  // The reply target stays, so the user can type again and send as a reply.
  EXPECT_TRUE(room->replyActive());
  EXPECT_EQ(room->messages()->rowCount(), 1);
  room->cancelReply();
  EXPECT_FALSE(room->replyActive());
}

TEST(ChatRoom, StaffPinUnpinAndDeleteReloadTheNewestPage) {
  ChatFlow w;
  const auto reg = w.registerMe("kai", true);
  const auto g = w.world().group_room();
  // 60 messages fill the first page of 50, and loadMore brings the other 10.
  for (int i = 0; i < 60; ++i) post(w, ChatPeople::kMia, g, "m" + std::to_string(i));
  auto room = w.room(g, QStringLiteral("group"), reg);
  ASSERT_TRUE(waitUntil([&] { return room->messages()->rowCount() == 50; }));
  room->loadMore();
  ASSERT_TRUE(waitUntil([&] { return room->messages()->rowCount() == 60; }));
  const auto target = room->messages()->messages()[3];
  QSignalSpy sheets(room.get(), &ChatRoomPageState::messageActionsRequested);

  // Opens the message sheet and returns the texts of the actions carried by the newest sheet
  // signal.
  auto actionsFor = [&](qint64 id) {
    room->showMessageActions(QString::number(id));
    QStringList names;
    for (const auto& a : sheets.takeLast().at(0).toList()) names.append(a.toMap()[QStringLiteral("text")].toString());
    return names;
  };
  EXPECT_EQ(actionsFor(target.message_id()), (QStringList{"Reply", "Pin", "Delete"}));
  // The "pin" action pins here, because the message is not pinned yet.
  room->chooseMessageAction(QStringLiteral("pin"));
  ASSERT_TRUE(waitUntil([&] { return room->pinnedRows().size() == 1; }));
  const auto pinRequest = w.fakes.chat.requestsOf(vorn::CHAT_PIN_MESSAGE).back().chat_pin_message_request();
  EXPECT_TRUE(pinRequest.pin());
  EXPECT_EQ(pinRequest.message_id(), target.message_id());
  // The reload shows the newest 50 only: the older page is gone.
  ASSERT_TRUE(waitUntil([&] { return room->messages()->rowCount() == 50; }));
  EXPECT_EQ(room->pinnedRows()[0].toMap()[QStringLiteral("text")], QString::fromStdString(target.content()));

  EXPECT_EQ(actionsFor(target.message_id()), (QStringList{"Reply", "Unpin", "Delete"}));
  // The same "pin" key now unpins, as the sheet's "Unpin" label said.
  room->chooseMessageAction(QStringLiteral("pin"));
  ASSERT_TRUE(waitUntil([&] { return room->pinnedRows().isEmpty(); }));
  EXPECT_FALSE(w.fakes.chat.requestsOf(vorn::CHAT_PIN_MESSAGE).back().chat_pin_message_request().pin());

  actionsFor(target.message_id());
  room->chooseMessageAction(QStringLiteral("delete"));
  ASSERT_TRUE(waitUntil([&] { return !room->messages()->find(target.message_id()); }));
  // The world drops from 60 messages to 59.
  EXPECT_EQ(w.world().messages(g).size(), 59u);

  // A failed pin goes to the handler of uncaught errors and is not reloaded.
  const int loads = w.fakes.chat.count(vorn::CHAT_MESSAGES);
  // Only the next pin request fails, with a server reply.
  w.fakes.chat.failNext(vorn::CHAT_PIN_MESSAGE, ApiError::reply(QStringLiteral("无权限：仅限客服")));
  actionsFor(room->messages()->messages()[0].message_id());
  room->chooseMessageAction(QStringLiteral("pin"));
  ASSERT_TRUE(waitUntil([&] { return w.fakes.log.has(QStringLiteral("Uncaught Platform Error: 无权限：仅限客服")); }));
  spin(30ms);
  EXPECT_EQ(w.fakes.chat.count(vorn::CHAT_MESSAGES), loads);
  // No snackbar is shown, and the count check above shows no reload followed.
  EXPECT_TRUE(w.snacks.isEmpty());
}

TEST(ChatRoom, UsersGetReplyOnlyAndAvatarsDoNothing) {
  ChatFlow w;
  const auto reg = w.registerMe();
  const auto g = w.world().group_room();
  const auto m = post(w, ChatPeople::kMia, g, "hello");
  const auto staff = post(w, ChatPeople::kStaff, g, "hi");
  auto room = w.room(g, QStringLiteral("group"), reg);
  ASSERT_TRUE(waitUntil([&] { return room->messages()->rowCount() == 2; }));
  QSignalSpy sheets(room.get(), &ChatRoomPageState::messageActionsRequested);
  QSignalSpy users(room.get(), &ChatRoomPageState::userActionsRequested);
  room->showMessageActions(QString::number(m.message_id()));
  ASSERT_EQ(sheets.size(), 1);
  const auto actions = sheets[0].at(0).toList();
  // An ordinary user is offered only the reply action.
  ASSERT_EQ(actions.size(), 1);
  EXPECT_EQ(actions[0].toMap()[QStringLiteral("action")], QStringLiteral("reply"));
  room->showUserActions(QString::number(m.message_id()));
  // For an ordinary user, tapping an avatar opens no sheet.
  EXPECT_EQ(users.size(), 0);
  // What the sheet never offered is not sent either.
  room->showMessageActions(QString::number(m.message_id()));
  // The room refuses an action the sheet did not offer, so no delete request is sent.
  room->chooseMessageAction(QStringLiteral("delete"));
  spin(20ms);
  EXPECT_EQ(w.fakes.chat.count(vorn::CHAT_DELETE_MESSAGE), 0);

  // Staff get the user actions only on users' avatars.
  ChatFlow s;
  const auto staffReg = s.registerMe("kai", true);
  const auto sm = post(s, ChatPeople::kMia, s.world().group_room(), "hello");
  const auto sa = post(s, ChatPeople::kStaff, s.world().group_room(), "hi");
  auto staffRoom = s.room(s.world().group_room(), QStringLiteral("group"), staffReg);
  ASSERT_TRUE(waitUntil([&] { return staffRoom->messages()->rowCount() == 2; }));
  QSignalSpy staffUsers(staffRoom.get(), &ChatRoomPageState::userActionsRequested);
  // Tapping a staff member's avatar gives staff no sheet.
  staffRoom->showUserActions(QString::number(sa.message_id()));
  EXPECT_EQ(staffUsers.size(), 0);
  staffRoom->showUserActions(QString::number(sm.message_id()));
  ASSERT_EQ(staffUsers.size(), 1);
  // Staff see the two actions on a user's avatar.
  EXPECT_EQ(staffUsers[0].at(0).toList().size(), 2);  // profile, transfer
  (void)staff;
}

TEST(ChatRoom, TransferAsksThenMovesAndOpensThePrivateRoom) {
  ChatFlow w;
  const auto reg = w.registerMe("kai", true);
  const auto g = w.world().group_room();
  post(w, ChatPeople::kOmar, g, "o1");
  const auto mine = post(w, ChatPeople::kOmar, g, "o2");
  auto room = w.room(g, QStringLiteral("group"), reg);
  ASSERT_TRUE(waitUntil([&] { return room->messages()->rowCount() == 2; }));
  QSignalSpy asked(room.get(), &ChatRoomPageState::transferConfirmRequested);
  QSignalSpy opened(room.get(), &ChatRoomPageState::roomRequested);
  QSignalSpy hud(room.get(), &ChatRoomPageState::hudChanged);

  room->showUserActions(QString::number(mine.message_id()));
  room->chooseUserAction(QStringLiteral("transfer"));
  ASSERT_EQ(asked.size(), 1);
  // The second signal argument is the question shown to the user.
  EXPECT_EQ(asked[0].at(1).toString(), QStringLiteral("Move the messages of omar to a private chat?"));
  // Declining sends no transfer request.
  room->answerTransfer(false);
  EXPECT_EQ(w.fakes.chat.count(vorn::CHAT_TRANSFER_TO_PRIVATE), 0);

  // Asks again directly by user name, then accepts while the answer is held.
  room->confirmTransferToPrivate(QStringLiteral("omar"));
  w.fakes.chat.hold(vorn::CHAT_TRANSFER_TO_PRIVATE);
  room->answerTransfer(true);
  // The HUD stays up while the transfer is in flight.
  EXPECT_TRUE(room->hudVisible());
  EXPECT_EQ(room->hudText(), QStringLiteral("Moving…"));
  // Releasing the answer is handled before this returns, so the HUD is already gone on the next
  // line.
  w.fakes.chat.releaseAll(vorn::CHAT_TRANSFER_TO_PRIVATE);
  EXPECT_FALSE(room->hudVisible());
  // Both of omar's group messages moved.
  EXPECT_EQ(w.snacks, QStringList{"2 messages moved"});
  ASSERT_EQ(opened.size(), 1);
  // The room signal carries the new private room's state as a QObject pointer.
  auto* next = qobject_cast<ChatRoomPageState*>(opened[0].at(0).value<QObject*>());
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->title(), QStringLiteral("omar"));
  EXPECT_TRUE(next->isPrivate());
  EXPECT_EQ(next->roomId(), *w.world().private_room(ChatPeople::kOmar));
  // The group lost the messages: its push reloads the list.
  ASSERT_TRUE(waitUntil([&] { return room->messages()->isEmpty(); }));

  // Only the next transfer fails, with a link error.
  w.fakes.chat.failNext(vorn::CHAT_TRANSFER_TO_PRIVATE, ApiError::link(QStringLiteral("no response")));
  room->confirmTransferToPrivate(QStringLiteral("omar"));
  room->answerTransfer(true);
  ASSERT_TRUE(waitUntil([&] { return w.snacks.size() == 2; }));
  // The failure snackbar is a fixed text that leaves out the error.
  EXPECT_EQ(w.snacks.back(), QStringLiteral("Could not move the messages"));
  EXPECT_FALSE(room->hudVisible());
}

TEST(ChatRoom, ProfileOpensTheDetailOrSaysWhyNot) {
  ChatFlow w;
  const auto reg = w.registerMe("kai", true);
  // Seeds device records. Mia has two devices.
  testing::seedDevices(w.world(), w.fakes.clock.now());
  auto room = w.room(w.world().group_room(), QStringLiteral("group"), reg);
  QSignalSpy detail(room.get(), &ChatRoomPageState::userDetailRequested);
  room->showUserInfo(QStringLiteral("mia"));
  ASSERT_TRUE(waitUntil([&] { return detail.size() == 1; }));
  auto* model = qobject_cast<UserDetailModel*>(detail[0].at(0).value<QObject*>());
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->deviceCount(), 2);
  room->showUserInfo(QStringLiteral("nobody"));
  ASSERT_TRUE(waitUntil([&] { return !w.snacks.isEmpty(); }));
  // The profile call for an unknown user fails, and the server's reply text is shown.
  EXPECT_EQ(w.snacks.back(), QStringLiteral("Could not load the profile: the server said: 用户不存在"));
}

TEST(ChatRoom, ReloadsThatOverlapApplyOnlyTheNewestReplyAndOutdateAPage) {
  ChatFlow w;
  const auto reg = w.registerMe("kai", true);
  const auto g = w.world().group_room();
  for (int i = 0; i < 55; ++i) post(w, ChatPeople::kMia, g, "m" + std::to_string(i));
  auto room = w.room(g, QStringLiteral("group"), reg);
  ASSERT_TRUE(waitUntil([&] { return room->messages()->rowCount() == 50; }));
  w.fakes.chat.hold(vorn::CHAT_MESSAGES);
  // Three held requests are made: an older page, reload 1, and reload 2.
  room->loadMore();       // an older page on its way
  room->loadMessages();   // reload 1: 55 messages in the world
  post(w, ChatPeople::kMia, g, "newest");
  room->loadMessages();   // reload 2 sees it (and the push asks for nothing)
  ASSERT_EQ(w.fakes.chat.heldCount(vorn::CHAT_MESSAGES), 3);
  // Index 2, the newest reload, is answered first and brings "newest".
  w.fakes.chat.releaseAt(vorn::CHAT_MESSAGES, 2);
  ASSERT_TRUE(waitUntil([&] { return contents(*room).front() == QStringLiteral("newest"); }));
  w.fakes.chat.releaseAt(vorn::CHAT_MESSAGES, 1);  // reload 1, late
  // The page was requested before the reloads, so its late reply is discarded.
  w.fakes.chat.releaseAt(vorn::CHAT_MESSAGES, 0);  // the page, late
  spin(30ms);
  EXPECT_EQ(contents(*room).front(), QStringLiteral("newest"));
  // Still 50 rows: neither late reply changed the list, and the loading-more flag is cleared.
  EXPECT_EQ(room->messages()->rowCount(), 50);
  EXPECT_FALSE(room->loadingMore());
}

TEST(ChatRoom, DiagnosticLogGoesUpAsATextFileInPrivateRoomsOnly) {
  ChatFlow w;
  const auto reg = w.registerMe();
  // The fixed clock time sets the stamp in the log file's name.
  w.fakes.clock.set(QDateTime(QDate(2026, 5, 1), QTime(9, 7, 3, 456), QTimeZone::utc()));
  auto group = w.room(w.world().group_room(), QStringLiteral("group"), reg);
  // In a group room, sending the log does nothing and makes no report.
  group->sendDiagnosticLog();
  EXPECT_EQ(w.fakes.diagnostics.reports, 0);

  auto room = w.room(*w.world().private_room(w.me()), QStringLiteral("private"), reg);
  QSignalSpy flag(room.get(), &ChatRoomPageState::sendingLogChanged);
  w.fakes.diagnostics.log = QStringLiteral("2026-05-01 09:00:00 [I] [VPN] connected\n");
  room->sendDiagnosticLog();
  // A second call while the first upload runs is ignored.
  room->sendDiagnosticLog();  // one upload at a time
  EXPECT_TRUE(room->sendingLog());
  EXPECT_EQ(room->hudText(), QStringLiteral("Collecting logs…"));
  ASSERT_TRUE(waitUntil([&] { return !room->sendingLog(); }));
  EXPECT_EQ(w.fakes.diagnostics.reports, 1);
  EXPECT_FALSE(room->hudVisible());

  const auto upload = w.fakes.chat.requestsOf(vorn::CHAT_MEDIA_UPLOAD).at(0).chat_media_upload_request();
  // The name uses the clock's time with dashes between hours, minutes and seconds, and drops the
  // milliseconds.
  EXPECT_EQ(upload.file_name(), "vornvpn_diag_2026-05-01T09-07-03.txt");
  EXPECT_EQ(upload.mime_type(), "text/plain; charset=utf-8");
  // The declared size matches the bytes actually sent.
  EXPECT_EQ(upload.file_size(), static_cast<std::int64_t>(upload.file_data().size()));
  // The body is the diagnostic report, a separator line, then the application log.
  EXPECT_EQ(upload.file_data(), (w.fakes.diagnostics.report + "\n\n========== APPLICATION LOGS ==========\n\n" +
                                 w.fakes.diagnostics.log).toStdString());
  const auto sent = w.fakes.chat.requestsOf(vorn::CHAT_SEND_MESSAGE).at(0).chat_send_message_request();
  EXPECT_EQ(sent.message_type(), "file");
  // The file message content is the name, a "|", and the formatted size, as file cards read it.
  EXPECT_EQ(sent.content(), "vornvpn_diag_2026-05-01T09-07-03.txt|" + formatFileSize(upload.file_size()).toStdString());
  EXPECT_FALSE(sent.media_path().empty());
  EXPECT_EQ(room->messages()->messages().front().message_type(), "file");

  // A failure is logged with its own tag and shown.
  w.fakes.chat.failNext(vorn::CHAT_MEDIA_UPLOAD, ApiError::link(QStringLiteral("message too large: 17000000 bytes")));
  room->sendDiagnosticLog();
  ASSERT_TRUE(waitUntil([&] { return !w.snacks.isEmpty(); }));
  EXPECT_EQ(w.snacks.back(),
            QStringLiteral("Could not send the log: the request did not reach the VornVPN service (message too large: 17000000 bytes)"));
  // The log line keeps its own tag and the raw error text.
  EXPECT_TRUE(w.fakes.log.has(QStringLiteral("Failed to send diagnostic log: message too large: 17000000 bytes")));
  EXPECT_FALSE(room->sendingLog());
  EXPECT_FALSE(room->hudVisible());
}

}  // namespace
}  // namespace vorn::ui::test
