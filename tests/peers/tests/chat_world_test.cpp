/*
 * Exercises ChatWorld by feeding it PbMessage requests built the way a client builds them, then
 * checking replies, refusals and the pushes sent to listeners. ChatWorldTest registers three
 * devices directly, fixes the clock, and starts message ids at 2^53. The tests then cover
 * registration, room visibility, paging, replies, unread counts, staff-only actions, transfer,
 * media and user info. A successful reply carries the request's type and id; a refusal carries
 * only an error text and no payload. ChatWorldServerTest serves a world through ApiServer over
 * QUIC and through the executable's text commands, where scripts take precedence over the world.
 */
#include "vorn/peers/chat_world.h"

#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/subprocess.h"
#include "support/test_client.h"
#include "vorn/peers/api_server.h"

namespace vorn::peers::testing {
namespace {

// Requests as the UI's facade builds them.
struct Requests {
  // Request ids count from 1 for each Requests object, so every request in one test has its own
  // id.
  int next = 1;

  PbMessage envelope(MessageType type) {
    PbMessage m;
    m.set_type(type);
    m.set_request_id(std::to_string(next++));
    return m;
  }
  // An empty user id asks only whether the device is registered; the registration test shows that
  // a new device is then left unregistered.
  PbMessage reg(const std::string& device, const std::string& user = {}) {
    auto m = envelope(CHAT_REGISTER);
    m.mutable_chat_register_request()->set_device_id(device);
    m.mutable_chat_register_request()->set_user_id(user);
    return m;
  }
  PbMessage rooms(const std::string& device) {
    auto m = envelope(CHAT_ROOMS);
    m.mutable_chat_rooms_request()->set_device_id(device);
    return m;
  }
  // before = 0 asks for the newest page, and limit = 0 falls back to the default of up to 50, as
  // the paging test checks.
  PbMessage page(const std::string& device, std::int64_t room, std::int64_t before = 0, int limit = 50) {
    auto m = envelope(CHAT_MESSAGES);
    auto* r = m.mutable_chat_messages_request();
    r->set_device_id(device);
    r->set_room_id(room);
    r->set_before_msg_id(before);
    r->set_limit(limit);
    return m;
  }
  // reply_to = 0 means no reply. Mentions are passed on exactly as given, duplicates and
  // punctuation included.
  PbMessage send(const std::string& device, std::int64_t room, const std::string& text, std::int64_t reply_to = 0,
                 std::vector<std::string> mentions = {}, const std::string& type = "text") {
    auto m = envelope(CHAT_SEND_MESSAGE);
    auto* r = m.mutable_chat_send_message_request();
    r->set_device_id(device);
    r->set_room_id(room);
    r->set_message_type(type);
    r->set_content(text);
    r->set_reply_to_msg_id(reply_to);
    for (auto& n : mentions) r->add_mentions(n);
    return m;
  }
  // The world sends no answer to read receipts, so tests call world.handle directly and expect an
  // empty result.
  PbMessage read(const std::string& device, std::int64_t room, std::int64_t last) {
    auto m = envelope(CHAT_READ_RECEIPT);
    auto* r = m.mutable_chat_read_receipt_request();
    r->set_device_id(device);
    r->set_room_id(room);
    r->set_last_read_msg_id(last);
    return m;
  }
  PbMessage pin(const std::string& device, std::int64_t id, bool on) {
    auto m = envelope(CHAT_PIN_MESSAGE);
    m.mutable_chat_pin_message_request()->set_device_id(device);
    m.mutable_chat_pin_message_request()->set_message_id(id);
    m.mutable_chat_pin_message_request()->set_pin(on);
    return m;
  }
  PbMessage remove(const std::string& device, std::int64_t id) {
    auto m = envelope(CHAT_DELETE_MESSAGE);
    m.mutable_chat_delete_message_request()->set_device_id(device);
    m.mutable_chat_delete_message_request()->set_message_id(id);
    return m;
  }
  PbMessage info(const std::string& device, const std::string& user) {
    auto m = envelope(CHAT_USER_INFO);
    m.mutable_chat_user_info_request()->set_device_id(device);
    m.mutable_chat_user_info_request()->set_target_user_id(user);
    return m;
  }
  PbMessage transfer(const std::string& device, const std::string& user, std::int64_t room) {
    auto m = envelope(CHAT_TRANSFER_TO_PRIVATE);
    auto* r = m.mutable_chat_transfer_to_private_request();
    r->set_device_id(device);
    r->set_target_user_id(user);
    r->set_source_room_id(room);
    return m;
  }
  PbMessage create_private(const std::string& device) {
    auto m = envelope(CHAT_CREATE_PRIVATE);
    m.mutable_chat_create_private_request()->set_device_id(device);
    return m;
  }
  // file_size is taken from the byte count, and the MIME type is always application/pdf, which the
  // download check expects back.
  PbMessage upload(const std::string& device, const std::string& name, const std::string& bytes) {
    auto m = envelope(CHAT_MEDIA_UPLOAD);
    auto* r = m.mutable_chat_media_upload_request();
    r->set_device_id(device);
    r->set_file_name(name);
    r->set_file_size(static_cast<std::int64_t>(bytes.size()));
    r->set_mime_type("application/pdf");
    r->set_file_data(bytes);
    return m;
  }
  PbMessage download(const std::string& path) {
    auto m = envelope(CHAT_MEDIA_DOWNLOAD);
    m.mutable_chat_media_download_request()->set_media_path(path);
    return m;
  }
};

// A world with an ordinary user on device "dev-a", another on "dev-b" and staff on "dev-s",
// recording every push.
class ChatWorldTest : public ::testing::Test {
 protected:
  // The listener is added before the three registrations, so every push the world sends is
  // recorded in pushes. Registration here goes through register_device rather than requests.
  ChatWorldTest() : world(options()) {
    world.add_listener([this](const PbMessage& p) { pushes.push_back(p); });
    EXPECT_TRUE(world.register_device("dev-a", "alice"));
    EXPECT_TRUE(world.register_device("dev-b", "bob"));
    EXPECT_TRUE(world.register_device("dev-s", "staff"));
  }

  static ChatWorldOptions options() {
    ChatWorldOptions o;
    o.admin_devices = {"dev-s"};
    // A fixed clock of 1,700,000,000,000 ms lets created_at be compared exactly.
    o.now_ms = [] { return std::int64_t{1'700'000'000'000}; };
    // 2^53 is 9,007,199,254,740,992, so every message id in these tests starts at that value or
    // above.
    o.first_id = std::int64_t{1} << 53;  // beyond what a double holds exactly
    return o;
  }

  // On a missing reply this returns an empty message, so the caller's field reads give defaults
  // instead of dereferencing nothing.
  PbMessage ok(const PbMessage& request) {
    auto reply = world.handle(request);
    EXPECT_TRUE(reply);
    if (!reply) return {};
    EXPECT_EQ(reply->error(), "");
    EXPECT_EQ(reply->type(), request.type());
    EXPECT_EQ(reply->request_id(), request.request_id());
    return *reply;
  }
  std::string refused(const PbMessage& request) {
    auto reply = world.handle(request);
    EXPECT_TRUE(reply);
    // A refusal must come with no payload set; a refused request that still carried a payload
    // fails here.
    EXPECT_FALSE(reply && reply->payload_case() != PbMessage::PAYLOAD_NOT_SET) << reply->DebugString();
    return reply ? reply->error() : "no reply";
  }
  // Returns the stored message as the send reply describes it, including its id and any reply
  // preview.
  ChatMessageItem say(const std::string& device, std::int64_t room, const std::string& text, std::int64_t reply_to = 0) {
    return ok(q.send(device, room, text, reply_to)).chat_send_message_response().message();
  }

  ChatWorld world;
  Requests q;
  std::vector<PbMessage> pushes;
};

TEST_F(ChatWorldTest, RegistersDevicesByTrimmedUserIdsOfTwoToTwentyUtf16Units) {
  struct Case {
    std::string device;
    std::string user;
    std::string error;          // empty: registered
    std::string expected_user;  // the id the reply names
  };
  // Each repeated character counts as one UTF-16 unit, so 20 repeats sit exactly at the upper
  // limit.
  const std::string cjk20 = [] {
    std::string s;
    for (int i = 0; i < 20; ++i) s += "客";
    return s;
  }();
  // Each repeat of this four-byte sequence counts as two units: 10 repeats make 20 and pass, while
  // 11 make 22 and fail.
  auto emoji = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\xF0\x9F\x98\x80";
    return s;
  };
  // The other cases: "x" is 1 unit, below 2; 21 'x' is one unit over 20; "  ab  " is trimmed to
  // "ab", 2 units, and passes. A device with no id fails before the user id is checked.
  const Case cases[] = {
      {"", "anyone", chat_errors::kNoDevice, ""},
      {"d1", "x", chat_errors::kBadUserId, ""},
      {"d2", std::string(21, 'x'), chat_errors::kBadUserId, ""},
      {"d3", "  ab  ", "", "ab"},
      {"d4", cjk20, "", cjk20},
      {"d5", emoji(11), chat_errors::kBadUserId, ""},
      {"d6", emoji(10), "", emoji(10)},
      {"d7", "alice", "", "alice"},   // another device of an existing user
      {"dev-a", "other", "", "alice"},  // a registered device keeps its user
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device + " " + c.user);
    auto reply = world.handle(q.reg(c.device, c.user));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error(), c.error);
    if (c.error.empty()) {
      // A successful registration reports the device as registered and names the user it now
      // belongs to.
      EXPECT_TRUE(reply->chat_register_response().already_registered());
      EXPECT_EQ(reply->chat_register_response().user_id(), c.expected_user);
    }
  }
  // A check without a user id: a new device is not registered, a known one is.
  EXPECT_FALSE(ok(q.reg("fresh")).chat_register_response().already_registered());
  EXPECT_TRUE(ok(q.reg("d7")).chat_register_response().already_registered());
  EXPECT_TRUE(ok(q.reg("dev-s")).chat_register_response().is_admin());
  EXPECT_FALSE(ok(q.reg("dev-a")).chat_register_response().is_admin());
  EXPECT_EQ(refused(q.rooms("fresh")), chat_errors::kNotRegistered);
}

TEST_F(ChatWorldTest, UsersSeeTheGroupAndTheirOwnPrivateRoomStaffSeeEveryPrivateRoom) {
  // Creating the private room twice returns the same room. The room is named after the user id,
  // not the device.
  const auto first = ok(q.create_private("dev-a")).chat_create_private_response().room();
  const auto again = ok(q.create_private("dev-a")).chat_create_private_response().room();
  EXPECT_EQ(first.room_id(), again.room_id());
  EXPECT_EQ(first.room_type(), "private");
  EXPECT_EQ(first.name(), "alice");
  const auto bobs = ok(q.create_private("dev-b")).chat_create_private_response().room().room_id();

  auto kinds = [&](const std::string& device) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    const auto reply = ok(q.rooms(device));
    for (const auto& r : reply.chat_rooms_response().rooms()) out.emplace_back(r.room_type(), r.room_id());
    return out;
  };
  using V = std::vector<std::pair<std::string, std::int64_t>>;
  // The group room comes first, then private rooms; staff see every private room, in the order
  // they were created.
  EXPECT_EQ(kinds("dev-a"), (V{{"group", world.group_room()}, {"private", first.room_id()}}));
  EXPECT_EQ(kinds("dev-s"), (V{{"group", world.group_room()}, {"private", first.room_id()}, {"private", bobs}}));
  EXPECT_EQ(ok(q.rooms("dev-a")).chat_rooms_response().rooms(0).name(), "VornVPN 用户群");

  // Someone else's private room does not exist for a user.
  EXPECT_EQ(refused(q.page("dev-b", first.room_id())), chat_errors::kNoRoom);
  EXPECT_EQ(refused(q.send("dev-b", first.room_id(), "hi")), chat_errors::kNoRoom);
  EXPECT_EQ(refused(q.page("dev-a", 424242)), chat_errors::kNoRoom);
  // Staff answer in it.
  EXPECT_TRUE(say("dev-s", first.room_id(), "hello").sender_is_admin());
}

TEST_F(ChatWorldTest, PagesGoNewestFirstBeforeAnIdUntilNothingRemains) {
  const auto g = world.group_room();
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 7; ++i) ids.push_back(say("dev-a", g, "m" + std::to_string(i)).message_id());
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));

  auto page = [&](std::int64_t before, int limit) {
    auto r = ok(q.page("dev-b", g, before, limit)).chat_messages_response();
    std::vector<std::string> texts;
    for (const auto& m : r.messages()) texts.push_back(m.content());
    return std::make_pair(texts, r.has_more());
  };
  using P = std::pair<std::vector<std::string>, bool>;
  // Seven messages, three per page, newest first: m6 to m4 leave more; before ids[4] gives m3 to
  // m1; before ids[1] only m0 remains, so has_more turns false; before ids[0] the page is empty.
  EXPECT_EQ(page(0, 3), (P{{"m6", "m5", "m4"}, true}));
  EXPECT_EQ(page(ids[4], 3), (P{{"m3", "m2", "m1"}, true}));
  EXPECT_EQ(page(ids[1], 3), (P{{"m0"}, false}));
  EXPECT_EQ(page(ids[0], 3), (P{{}, false}));
  EXPECT_EQ(page(0, 0).first.size(), 7u);  // no limit: up to 50
}

TEST_F(ChatWorldTest, RepliesQuoteTheAnsweredMessageWithoutItsOwnQuote) {
  const auto g = world.group_room();
  const auto root = say("dev-a", g, "first");
  const auto answer = say("dev-b", g, "second", root.message_id());
  // The third message answers "second", which itself answers "first". Its preview quotes "second"
  // but not that message's own quote.
  const auto third = ok(q.send("dev-a", g, "@bob @staff, @bob", answer.message_id(), {"bob", "staff,", "bob"}))
                         .chat_send_message_response()
                         .message();
  EXPECT_EQ(third.reply_to_msg_id(), answer.message_id());
  EXPECT_EQ(third.reply_to_preview().content(), "second");
  EXPECT_EQ(third.reply_to_preview().sender_nickname(), "bob");
  EXPECT_FALSE(third.reply_to_preview().has_reply_to_preview());
  // Mentions are kept verbatim, including the repeated "bob" and the trailing comma in "staff,".
  EXPECT_EQ(std::vector<std::string>(third.mentions().begin(), third.mentions().end()),
            (std::vector<std::string>{"bob", "staff,", "bob"}));
  EXPECT_EQ(third.created_at(), 1'700'000'000'000);
  EXPECT_EQ(refused(q.send("dev-a", g, "to nothing", 99)), chat_errors::kNoMessage);
  // rfind(..., 0) == 0 checks only that the error starts with kBadType, so extra detail after it
  // is allowed.
  EXPECT_EQ(refused(q.send("dev-a", g, "x", 0, {}, "system")).rfind(chat_errors::kBadType, 0), 0u);
  EXPECT_EQ(refused(q.send("dev-a", g, "x", 0, {}, "sticker")).rfind(chat_errors::kBadType, 0), 0u);
}

TEST_F(ChatWorldTest, ReadReceiptsMoveUnreadCountsAndAreNotAnswered) {
  const auto g = world.group_room();
  const auto mine = say("dev-a", g, "question");
  const auto m1 = say("dev-b", g, "one");
  say("dev-b", g, "two", mine.message_id());
  const auto m3 = say("dev-b", g, "three");
  // Bob's three messages count as unread for alice; her own message does not.
  EXPECT_EQ(world.unread("dev-a", g), 3);  // own messages never count
  auto reg = ok(q.reg("dev-a")).chat_register_response();
  // Only "two" replies to alice's message, so her reply unread count is 1.
  EXPECT_EQ(reg.reply_unread_count(), 1);

  EXPECT_FALSE(world.handle(q.read("dev-a", g, m1.message_id())));
  EXPECT_EQ(world.unread("dev-a", g), 2);
  // A receipt for an earlier id than the last one read leaves the count where it was.
  EXPECT_FALSE(world.handle(q.read("dev-a", g, mine.message_id())));  // never backwards
  EXPECT_EQ(world.unread("dev-a", g), 2);
  EXPECT_FALSE(world.handle(q.read("dev-a", g, m3.message_id())));
  EXPECT_EQ(world.unread("dev-a", g), 0);
  EXPECT_EQ(ok(q.rooms("dev-a")).chat_rooms_response().rooms(0).unread_count(), 0);
  EXPECT_EQ(ok(q.reg("dev-a")).chat_register_response().reply_unread_count(), 0);

  // Staff answers in the private room count for the user's private unread count.
  const auto room = *world.private_room("dev-a");
  say("dev-s", room, "hi");
  say("dev-s", room, "there");
  // Both staff messages in alice's private room count as private unread for her. Staff see 0 for
  // that room because the messages are their own.
  EXPECT_EQ(ok(q.reg("dev-a")).chat_register_response().private_unread_count(), 2);
  EXPECT_EQ(ok(q.rooms("dev-s")).chat_rooms_response().rooms(1).unread_count(), 0);
}

TEST_F(ChatWorldTest, StaffActionsAreRefusedForUsersAndChangeNothing) {
  const auto g = world.group_room();
  const auto m = say("dev-a", g, "hello");
  // Pushes are cleared after the setup message, so any push from the refused attempts below would
  // show up.
  pushes.clear();
  const PbMessage attempts[] = {q.pin("dev-a", m.message_id(), true), q.remove("dev-a", m.message_id()),
                                q.info("dev-a", "bob"), q.transfer("dev-a", "bob", g)};
  for (const auto& a : attempts) {
    SCOPED_TRACE(a.ShortDebugString());
    EXPECT_EQ(refused(a), chat_errors::kNotAdmin);
  }
  EXPECT_TRUE(pushes.empty());
  ASSERT_EQ(world.messages(g).size(), 1u);
  EXPECT_FALSE(world.messages(g)[0].is_pinned());
  // Bob's private room stays empty because the refused transfer moved nothing.
  EXPECT_FALSE(world.messages(*world.private_room("dev-b")).size());
}

TEST_F(ChatWorldTest, EveryEventIsPushedToEveryListenerWithItsRoom) {
  std::vector<PbMessage> second;
  const auto id = world.add_listener([&](const PbMessage& p) { second.push_back(p); });
  const auto g = world.group_room();
  const auto m = say("dev-a", g, "hello");
  ok(q.pin("dev-s", m.message_id(), true));
  ok(q.pin("dev-s", m.message_id(), false));
  ok(q.remove("dev-s", m.message_id()));
  // After this removal the last message reaches only the fixture's listener, which is why second
  // ends with 4 events and pushes with 5.
  world.remove_listener(id);
  say("dev-a", g, "after");

  std::vector<std::string> events;
  for (const auto& p : pushes) {
    EXPECT_EQ(p.type(), CHAT_PUSH);
    // Pushes carry type CHAT_PUSH and an empty request id, and every event names the room it
    // happened in.
    EXPECT_EQ(p.request_id(), "");
    EXPECT_EQ(p.chat_push_event().room_id(), g);
    events.push_back(p.chat_push_event().event_type());
  }
  EXPECT_EQ(events, (std::vector<std::string>{"new_message", "message_pinned", "message_unpinned", "message_deleted",
                                              "new_message"}));
  EXPECT_EQ(pushes[0].chat_push_event().message().content(), "hello");
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[3].chat_push_event().event_type(), "message_deleted");
  EXPECT_TRUE(world.messages(g).size() == 1 && world.messages(g)[0].content() == "after");
  // The message deleted above can no longer be pinned.
  EXPECT_EQ(refused(q.pin("dev-s", m.message_id(), true)), chat_errors::kNoMessage);
}

TEST_F(ChatWorldTest, TransferMovesTheUsersGroupMessagesIntoTheirPrivateRoom) {
  const auto g = world.group_room();
  say("dev-a", g, "a1");
  say("dev-b", g, "b1");
  say("dev-a", g, "a2");
  pushes.clear();
  const auto reply = ok(q.transfer("dev-s", "alice", g)).chat_transfer_to_private_response();
  EXPECT_TRUE(reply.success());
  // Only alice's two group messages move; bob's "b1" stays in the group, which is left with one
  // message.
  EXPECT_EQ(reply.transferred_count(), 2);
  EXPECT_EQ(reply.private_room().name(), "alice");
  const auto moved = world.messages(reply.private_room().room_id());
  ASSERT_EQ(moved.size(), 3u);
  // The private room ends up with three messages: a system note whose text carries the count 2,
  // then a2, the later of alice's two messages.
  EXPECT_EQ(moved[0].message_type(), "system");
  EXPECT_EQ(moved[0].content(), "已从群聊转入 2 条消息");
  EXPECT_EQ(moved[1].content(), "a2");
  EXPECT_EQ(moved[1].room_id(), reply.private_room().room_id());
  ASSERT_EQ(world.messages(g).size(), 1u);
  // The transfer sends exactly two pushes: a deletion and then an event in the private room.
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[0].chat_push_event().event_type(), "message_deleted");
  EXPECT_EQ(pushes[1].chat_push_event().room_id(), reply.private_room().room_id());
  EXPECT_EQ(refused(q.transfer("dev-s", "nobody", g)), chat_errors::kNoUser);
  EXPECT_EQ(refused(q.transfer("dev-s", "bob", reply.private_room().room_id())), chat_errors::kNotGroup);
}

TEST_F(ChatWorldTest, MediaComesBackByteExactByPath) {
  // Built with an explicit length of 7 so that the embedded NUL byte is kept and the round trip is
  // byte-exact.
  const std::string bytes("%PDF\0\x01\x02", 7);
  const auto path = ok(q.upload("dev-a", "../../etc/report.pdf", bytes)).chat_media_upload_response().media_path();
  // The returned path drops the ".." parts of the uploaded name and keeps only the base name
  // report.pdf.
  EXPECT_EQ(path.find(".."), std::string::npos) << path;
  EXPECT_EQ(path.substr(path.rfind('/') + 1), "report.pdf");
  const auto got = ok(q.download(path)).chat_media_download_response();
  EXPECT_EQ(got.file_data(), bytes);
  EXPECT_EQ(got.file_name(), "report.pdf");
  EXPECT_EQ(got.mime_type(), "application/pdf");
  EXPECT_EQ(refused(q.download("/chat/media/none")), chat_errors::kNoMedia);
  EXPECT_EQ(refused(q.upload("unknown", "x.pdf", "x")), chat_errors::kNotRegistered);
}

TEST_F(ChatWorldTest, UserInfoListsEveryDeviceWithWhatWasSet) {
  ASSERT_TRUE(world.register_device("dev-a2", "alice"));
  ChatDeviceInfo info;
  info.set_device_model("MacBookPro18,3");
  info.set_os_type("macOS");
  world.set_device_info("dev-a2", info);
  // Overrides the user's registration time, so the reply can be checked against an exact value.
  world.set_registered_at("alice", 1'600'000'000'000);
  const auto r = ok(q.info("dev-s", "alice")).chat_user_info_response();
  EXPECT_EQ(r.user_id(), "alice");
  EXPECT_EQ(r.registered_at(), 1'600'000'000'000);
  ASSERT_EQ(r.devices_size(), 2);
  // Devices are listed in registration order; only dev-a2 has the model set above.
  EXPECT_EQ(r.devices(0).device_id(), "dev-a");
  EXPECT_EQ(r.devices(1).device_id(), "dev-a2");
  EXPECT_EQ(r.devices(1).device_model(), "MacBookPro18,3");
  EXPECT_EQ(refused(q.info("dev-s", "nobody")), chat_errors::kNoUser);
}

// The world served over QUIC, as the local service meets it.
class ChatWorldServerTest : public PkiTest {
 protected:
  std::unique_ptr<ApiServer> start() {
    ApiOptions o;
    o.quic.cert_file = certs().good.cert_file;
    o.quic.key_file = certs().good.key_file;
    auto api = std::make_unique<ApiServer>(std::move(o));
    // Unlike ApiServerTest's start, the server is returned even if it failed to start; only the
    // EXPECT records the failure.
    EXPECT_TRUE(api->start());
    return api;
  }
  std::unique_ptr<TestClient> connect(std::uint16_t port, const std::string& host = "127.0.0.1") {
    ClientOptions c;
    c.host = host;
    c.port = port;
    c.server_name = "api.vorn.test";
    c.ca_file = pki().ca_file();
    c.alpn = "vornvpn";
    auto client = std::make_unique<TestClient>(c);
    EXPECT_TRUE(client->connect());
    return client;
  }
  static std::string frame(const PbMessage& m) {
    std::string body = m.SerializeAsString();
    std::string h(4, '\0');
    for (int i = 0; i < 4; ++i) h[static_cast<size_t>(i)] = static_cast<char>(body.size() >> (24 - 8 * i));
    return h + body;
  }
  static std::optional<PbMessage> call(TestClient& client, const PbMessage& request) {
    auto s = client.open_bidi();
    if (!s) return std::nullopt;
    client.send(*s, frame(request), true);
    auto all = client.read_to_end(*s);
    PbMessage reply;
    // Skips the 4-byte length header without checking it against the body. Any failure — no
    // stream, a body shorter than the header, or a reply that won't parse — returns nullopt.
    if (!all || all->size() < 4 || !reply.ParseFromString(all->substr(4))) return std::nullopt;
    return reply;
  }
  // Waits until the client has index + 1 peer streams, then parses that stream's whole content,
  // which pushes send without a header.
  static PbMessage push_at(TestClient& client, size_t index) {
    PbMessage p;
    EXPECT_TRUE(client.wait_peer_streams(index + 1));
    EXPECT_TRUE(p.ParseFromString(*client.read_to_end(client.peer_streams().at(index))));
    return p;
  }
};

TEST_F(ChatWorldServerTest, AnswersChatRequestsAndPushesToEveryConnectionScriptsFirst) {
  ChatWorld world;
  auto api = start();
  // The binding makes the server answer chat requests from world and send world's pushes to every
  // connection.
  ChatWorldBinding binding(*api, world);
  auto a = connect(api->port());
  auto b = connect(api->port());
  Requests q;
  ASSERT_TRUE(call(*a, q.reg("dev-a", "alice")));
  ASSERT_TRUE(call(*b, q.reg("dev-b", "bob")));

  auto sent = call(*a, q.send("dev-a", world.group_room(), "hello"));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->chat_send_message_response().message().content(), "hello");
  // Both connections receive the new message push, not only the one that sent it.
  for (auto* client : {a.get(), b.get()}) {
    const auto p = push_at(*client, 0);
    EXPECT_EQ(p.chat_push_event().event_type(), "new_message");
    EXPECT_EQ(p.chat_push_event().message().message_id(), sent->chat_send_message_response().message().message_id());
  }

  // A read receipt's stream ends without an answer.
  auto s = b->open_bidi();
  b->send(*s, frame(q.read("dev-b", world.group_room(), sent->chat_send_message_response().message().message_id())),
          true);
  // The receipt stream ends with no bytes, while the world still records the read.
  EXPECT_EQ(b->read_to_end(*s), "");
  EXPECT_EQ(world.unread("dev-b", world.group_room()), 0);

  api->script(CHAT_SEND_MESSAGE, Answer::error("scripted failure"));
  // The scripted error answers instead of the world, so "lost" is never stored; after
  // clear_scripts, "kept" is. The group then holds "hello" and "kept", which makes 2.
  EXPECT_EQ(call(*a, q.send("dev-a", world.group_room(), "lost"))->error(), "scripted failure");
  api->clear_scripts();
  EXPECT_EQ(call(*a, q.send("dev-a", world.group_room(), "kept"))->error(), "");
  EXPECT_EQ(world.messages(world.group_room()).size(), 2u);
}

TEST_F(ChatWorldServerTest, ExecutableServesTheWorldAndSeedsIt) {
  auto proc = Subprocess::start({VORN_PEER_API_EXE, "--address", "127.0.0.7", "--cert", certs().good.cert_file,
                                 "--key", certs().good.key_file, "--chat-world", "--chat-admin-device", "dev-s"});
  ASSERT_TRUE(proc);
  auto ready = proc->read_line(30s);
  ASSERT_TRUE(ready && ready->rfind("READY port=", 0) == 0);
  auto command = [&](const std::string& line) {
    EXPECT_TRUE(proc->write_line(line));
    auto reply = proc->read_reply(10s);
    return reply ? *reply : std::vector<std::string>{"no reply"};
  };
  EXPECT_EQ(command("chat-register dev-s staff"), (std::vector<std::string>{"REGISTERED user=staff admin=1", "OK"}));
  EXPECT_EQ(command("chat-register dev-b bob").back(), "OK");

  auto connected = connect(static_cast<std::uint16_t>(std::stoi(ready->substr(11))), "127.0.0.7");
  TestClient& client = *connected;
  Requests q;
  ASSERT_TRUE(call(client, q.reg("dev-a", "alice")));

  // The text is sent with two spaces but comes back as "hi there" with one, as both the reply line
  // and the pushed content show.
  auto sent = command("chat-send dev-b group hi  there");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].find(" sender=bob type=text pinned=0 reply_to=0 text=hi there"), std::string::npos) << sent[0];
  EXPECT_EQ(push_at(client, 0).chat_push_event().message().content(), "hi there");
  EXPECT_EQ(command("chat-unread dev-a group")[0], "UNREAD n=1 last_read=0");
  // private:dev-a names the private room of device dev-a.
  EXPECT_EQ(command("chat-send dev-a private:dev-a hello").back(), "OK");
  EXPECT_EQ(command("chat-send nobody group x").back(), std::string("ERR ") + chat_errors::kNotRegistered);
  auto listed = command("chat-messages group");
  // One MESSAGE line for the single group message, plus OK; the private "hello" is not in the
  // group room.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].rfind("MESSAGE id=", 0), 0u);
  proc->close_stdin();
  EXPECT_EQ(proc->wait(30s), 0);
}

}  // namespace
}  // namespace vorn::peers::testing
