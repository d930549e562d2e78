// The chat calls through the real local service to the test API server: what each call
// puts into its request, what it makes of the reply and of the server's error, and how it
// fails while the link is down.
#include <gtest/gtest.h>

#include <functional>

#include "e2e/support/service_world.h"
#include "support/text.h"
#include "support/wait.h"

namespace vorn::ui::test {
namespace {

using namespace std::chrono_literals;

// A call's outcome with the reply's payload in its encoded form, so one table holds calls
// of every reply kind.
using Encoded = Result<std::string, ApiError>;
using Call = std::function<void(VornApi&, std::function<void(Encoded)>)>;

// Adapts a typed reply callback to the table's single callback: an error passes through as it is,
// and a success becomes the payload's serialized bytes, so replies of different types compare as
// strings.
template <class Reply>
VornApi::Done<Reply> encoded(std::function<void(Encoded)> done) {
  return [done](Result<Reply, ApiError> r) {
    if (!r) return done(err(r.error()));
    done(r->SerializeAsString());
  };
}

// A fixed text message in room 7 from alice, where only the id and content vary. It serves both as
// a reply payload and as a room's last message.
vorn::ChatMessageItem item(qint64 id, const std::string& text) {
  vorn::ChatMessageItem m;
  m.set_message_id(id);
  m.set_room_id(7);
  m.set_sender_id("alice");
  m.set_message_type("text");
  m.set_content(text);
  m.set_created_at(1700000000000);
  return m;
}

// A private room named Support with 3 unread and last message 11 "hi". It is the payload of the
// rooms, create-private and transfer replies, with ids 7, 8 and 9.
vorn::ChatRoom room(qint64 id) {
  vorn::ChatRoom r;
  r.set_room_id(id);
  r.set_room_type("private");
  r.set_name("Support");
  r.set_unread_count(3);
  *r.mutable_last_message() = item(11, "hi");
  return r;
}

// One row per facade call. The name labels failures through SCOPED_TRACE, and type is the message
// type that the server is scripted and queried under.
struct Case {
  const char* name;
  vorn::MessageType type;
  Call call;
  // The payload the server answers with (the reply's only payload).
  std::function<void(vorn::PbMessage&)> reply;
  // Checks the request as the server received it.
  std::function<void(const vorn::PbMessage&)> check;
};

// The secure id the fixture starts the facade with. Every device_id check compares against it, so
// each request is expected to carry it without the call passing it.
const std::string kDevice = "SECURE-ID-0001";

// Each row's reply fills a single member of the response oneof, which the first test relies on
// when it picks the payload back out.
std::vector<Case> cases() {
  return {
      {"chatRegister", vorn::CHAT_REGISTER,
       [](VornApi& api, auto done) { api.chatRegister(q("alice"), nullptr, encoded<vorn::ChatRegisterResponse>(done)); },
       [](vorn::PbMessage& m) {
         // Every field is set to a non-default value, so a field dropped on the way back changes
         // the encoded bytes and fails the comparison.
         auto* r = m.mutable_chat_register_response();
         r->set_user_id("alice");
         r->set_avatar_seed("seed");
         r->set_already_registered(true);
         r->set_private_unread_count(2);
         r->set_reply_unread_count(1);
       },
       [](const vorn::PbMessage& m) {
         EXPECT_EQ(m.chat_register_request().device_id(), kDevice);
         EXPECT_EQ(m.chat_register_request().user_id(), "alice");
       }},
      {"chatGetRooms", vorn::CHAT_ROOMS,
       [](VornApi& api, auto done) { api.chatGetRooms(nullptr, encoded<vorn::ChatRoomsResponse>(done)); },
       [](vorn::PbMessage& m) { *m.mutable_chat_rooms_response()->add_rooms() = room(7); },
       [](const vorn::PbMessage& m) { EXPECT_EQ(m.chat_rooms_request().device_id(), kDevice); }},
      {"chatGetMessages", vorn::CHAT_MESSAGES,
       [](VornApi& api, auto done) {
         // 7 is the room and 120 the id to page back from. The call passes no limit, yet the
         // request is expected to carry a limit of 50.
         api.chatGetMessages(7, 120, nullptr, encoded<vorn::ChatMessagesResponse>(done));
       },
       [](vorn::PbMessage& m) {
         auto* page = m.mutable_chat_messages_response();
         *page->add_messages() = item(119, "older");
         // has_more is set so that the page's continuation flag also takes part in the byte
         // comparison.
         page->set_has_more(true);
       },
       [](const vorn::PbMessage& m) {
         const auto& r = m.chat_messages_request();
         EXPECT_EQ(r.room_id(), 7);
         EXPECT_EQ(r.before_msg_id(), 120);
         EXPECT_EQ(r.limit(), 50);
         EXPECT_EQ(r.device_id(), kDevice);
       }},
      {"chatSendMessage", vorn::CHAT_SEND_MESSAGE,
       [](VornApi& api, auto done) {
         ChatMessageDraft draft;
         draft.messageType = q("image");
         draft.roomId = 7;
         draft.content = q("a.png");
         draft.mediaPath = q("media/a.png");
         draft.mediaThumbnailPath = q("media/a_thumb.jpg");
         // The list repeats alice, and the check expects all three in order, so the call neither
         // sorts nor removes duplicates.
         draft.mentions = {q("alice"), q("bob"), q("alice")};
         draft.replyToMsgId = 11;
         api.chatSendMessage(draft, nullptr, encoded<vorn::ChatSendMessageResponse>(done));
       },
       [](vorn::PbMessage& m) { *m.mutable_chat_send_message_response()->mutable_message() = item(12, "a.png"); },
       [](const vorn::PbMessage& m) {
         const auto& r = m.chat_send_message_request();
         EXPECT_EQ(r.room_id(), 7);
         EXPECT_EQ(r.device_id(), kDevice);
         EXPECT_EQ(r.message_type(), "image");
         EXPECT_EQ(r.content(), "a.png");
         EXPECT_EQ(r.media_path(), "media/a.png");
         EXPECT_EQ(r.media_thumbnail_path(), "media/a_thumb.jpg");
         // The draft leaves width, height and duration unset, so the sum is expected to be zero.
         EXPECT_EQ(r.media_width() + r.media_height() + r.media_duration(), 0);
         EXPECT_EQ(r.reply_to_msg_id(), 11);
         EXPECT_EQ(std::vector<std::string>(r.mentions().begin(), r.mentions().end()),
                   (std::vector<std::string>{"alice", "bob", "alice"}));
       }},
      {"chatSendTextMessage", vorn::CHAT_SEND_MESSAGE,
       [](VornApi& api, auto done) {
         // Non-ASCII text with a reply id of 0: the request is expected to be a plain "text"
         // message with no media path, the single mention and reply_to_msg_id 0.
         api.chatSendTextMessage(7, q("你好 @bob"), {q("bob")}, 0, nullptr, encoded<vorn::ChatSendMessageResponse>(done));
       },
       [](vorn::PbMessage& m) { *m.mutable_chat_send_message_response()->mutable_message() = item(13, "你好 @bob"); },
       [](const vorn::PbMessage& m) {
         const auto& r = m.chat_send_message_request();
         EXPECT_EQ(r.message_type(), "text");
         EXPECT_EQ(r.content(), "你好 @bob");
         EXPECT_EQ(r.media_path(), "");
         ASSERT_EQ(r.mentions_size(), 1);
         EXPECT_EQ(r.mentions(0), "bob");
         EXPECT_EQ(r.reply_to_msg_id(), 0);
       }},
      {"chatPinMessage", vorn::CHAT_PIN_MESSAGE,
       [](VornApi& api, auto done) { api.chatPinMessage(42, true, nullptr, encoded<vorn::ChatPinMessageResponse>(done)); },
       [](vorn::PbMessage& m) { m.mutable_chat_pin_message_response()->set_success(true); },
       [](const vorn::PbMessage& m) {
         EXPECT_EQ(m.chat_pin_message_request().message_id(), 42);
         EXPECT_TRUE(m.chat_pin_message_request().pin());
         EXPECT_EQ(m.chat_pin_message_request().device_id(), kDevice);
       }},
      {"chatDeleteMessage", vorn::CHAT_DELETE_MESSAGE,
       [](VornApi& api, auto done) { api.chatDeleteMessage(42, nullptr, encoded<vorn::ChatDeleteMessageResponse>(done)); },
       [](vorn::PbMessage& m) { m.mutable_chat_delete_message_response()->set_success(true); },
       [](const vorn::PbMessage& m) {
         EXPECT_EQ(m.chat_delete_message_request().message_id(), 42);
         EXPECT_EQ(m.chat_delete_message_request().device_id(), kDevice);
       }},
      {"chatUploadMedia", vorn::CHAT_MEDIA_UPLOAD,
       [](VornApi& api, auto done) {
         // Passing the length 6 keeps the embedded zero byte and the byte after it. The check
         // compares all six bytes, which a copy made up to the first zero would cut short.
         api.chatUploadMedia(QByteArray("\x89PNG\0\1", 6), q("a.png"), 6, q("image/png"), nullptr,
                             encoded<vorn::ChatMediaUploadResponse>(done));
       },
       [](vorn::PbMessage& m) {
         m.mutable_chat_media_upload_response()->set_media_path("media/a.png");
         m.mutable_chat_media_upload_response()->set_thumbnail_path("media/a_thumb.jpg");
       },
       [](const vorn::PbMessage& m) {
         const auto& r = m.chat_media_upload_request();
         EXPECT_EQ(r.device_id(), kDevice);
         EXPECT_EQ(r.file_name(), "a.png");
         EXPECT_EQ(r.file_size(), 6);
         EXPECT_EQ(r.mime_type(), "image/png");
         EXPECT_EQ(r.file_data(), std::string("\x89PNG\0\1", 6));
       }},
      {"chatGetUserInfo", vorn::CHAT_USER_INFO,
       [](VornApi& api, auto done) { api.chatGetUserInfo(q("bob"), nullptr, encoded<vorn::ChatUserInfoResponse>(done)); },
       [](vorn::PbMessage& m) {
         auto* r = m.mutable_chat_user_info_response();
         r->set_user_id("bob");
         auto* device = r->add_devices();
         device->set_device_name("bob-laptop");
         // A negative value inside a nested repeated message has to survive the round trip like
         // any other field.
         device->add_node_speeds()->set_ping_ms(-1);
       },
       [](const vorn::PbMessage& m) {
         EXPECT_EQ(m.chat_user_info_request().target_user_id(), "bob");
         EXPECT_EQ(m.chat_user_info_request().device_id(), kDevice);
       }},
      {"chatCreatePrivate", vorn::CHAT_CREATE_PRIVATE,
       [](VornApi& api, auto done) { api.chatCreatePrivate(nullptr, encoded<vorn::ChatCreatePrivateResponse>(done)); },
       [](vorn::PbMessage& m) { *m.mutable_chat_create_private_response()->mutable_room() = room(8); },
       [](const vorn::PbMessage& m) { EXPECT_EQ(m.chat_create_private_request().device_id(), kDevice); }},
      {"chatDownloadMedia", vorn::CHAT_MEDIA_DOWNLOAD,
       [](VornApi& api, auto done) {
         api.chatDownloadMedia(q("media/a.png"), nullptr, encoded<vorn::ChatMediaDownloadResponse>(done));
       },
       [](vorn::PbMessage& m) {
         auto* r = m.mutable_chat_media_download_response();
         r->set_file_data(std::string("\0\1\2", 3));
         r->set_mime_type("image/png");
         r->set_file_name("a.png");
       },
       [](const vorn::PbMessage& m) {
         EXPECT_EQ(m.chat_media_download_request().media_path(), "media/a.png");
         // A message whose only set field is the 11-byte path encodes as 11 bytes plus one tag
         // byte and one length byte, 13 in all; any further field, such as a device id, would make
         // it larger.
         EXPECT_EQ(m.chat_media_download_request().ByteSizeLong(), std::string("media/a.png").size() + 2)
             << "the path alone, no device id";
       }},
      {"chatTransferToPrivate", vorn::CHAT_TRANSFER_TO_PRIVATE,
       [](VornApi& api, auto done) {
         api.chatTransferToPrivate(7, q("bob"), nullptr, encoded<vorn::ChatTransferToPrivateResponse>(done));
       },
       [](vorn::PbMessage& m) {
         auto* r = m.mutable_chat_transfer_to_private_response();
         r->set_success(true);
         *r->mutable_private_room() = room(9);
         r->set_transferred_count(4);
       },
       [](const vorn::PbMessage& m) {
         const auto& r = m.chat_transfer_to_private_request();
         EXPECT_EQ(r.device_id(), kDevice);
         EXPECT_EQ(r.target_user_id(), "bob");
         EXPECT_EQ(r.source_room_id(), 7);
       }},
  };
}

// Starts the call, then pumps events until its callback has stored an outcome or the limit passes.
// An empty result means the callback did not run in time.
std::optional<Encoded> run(VornApi& api, const Call& call, std::chrono::milliseconds limit = 10s) {
  std::optional<Encoded> outcome;
  call(api, [&outcome](Encoded e) { outcome = std::move(e); });
  waitUntil([&] { return outcome.has_value(); }, limit);
  return outcome;
}

class ChatCalls : public ::testing::Test {
 protected:
  // Starting in SetUp gives each test its own service and link, so request counts and a disposed
  // client do not carry over between tests.
  void SetUp() override { ASSERT_TRUE(w.start(QString::fromStdString(kDevice))); }
  ServiceWorld w;
};

TEST_F(ChatCalls, EachCallSendsItsFieldsAndYieldsTheRepliesPayloadOrTheServersErrorText) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    vorn::PbMessage reply;
    c.reply(reply);
    // Replaces the server's answer for this type before each call, so one server serves every row
    // in turn.
    w.server->script(c.type, peers::Answer::reply(reply));
    // Requests accumulate across rows. For example, chatSendMessage and chatSendTextMessage share
    // CHAT_SEND_MESSAGE, and each row's error round adds one more, so the send-text row starts
    // with 2 already recorded.
    const std::size_t before = w.requestsOf(c.type).size();
    const auto answered = run(*w.api, c.call);
    ASSERT_TRUE(answered.has_value());
    ASSERT_TRUE(*answered) << answered->error().text.toStdString();
    // The reply's payload, whichever member it is, encoded alone.
    const auto* payload = reply.GetReflection()->GetOneofFieldDescriptor(reply, reply.GetDescriptor()->oneof_decl(0));
    // oneof_decl(0) is the message's first oneof. Asking which of its fields is set yields the
    // member the row filled, whatever its type, so one comparison serves every row.
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(**answered, reply.GetReflection()->GetMessage(reply, payload).SerializeAsString());
    const auto requests = w.requestsOf(c.type);
    ASSERT_EQ(requests.size(), before + 1);
    // Only the last recorded request of the type belongs to this call, since the count rose by
    // exactly one.
    c.check(requests.back());

    // The second round scripts a server error for the same type and expects the call to fail with
    // exactly that non-ASCII text.
    w.server->script(c.type, peers::Answer::error("业务错误: 不允许"));
    const auto refused = run(*w.api, c.call);
    ASSERT_TRUE(refused.has_value());
    ASSERT_FALSE(*refused);
    // The reply's own words, and said to be the reply's.
    EXPECT_EQ(refused->error().text, q("业务错误: 不允许"));
    // Origin reply marks a refusal sent by the server, as distinct from a failure of the local
    // link, which the next test expects as Origin::link.
    EXPECT_EQ(refused->error().origin, ApiError::Origin::reply);
  }
}

TEST_F(ChatCalls, WithTheLinkDownEveryCallFailsAtOnceWithNoResponseAndReadReceiptsAreNotSent) {
  // chatMarkRead takes no callback, so the server's record is the only sign that it worked. One
  // receipt is sent while the link is up, to show the call works before the link is cut.
  w.api->chatMarkRead(7, 11);
  ASSERT_TRUE(waitUntil([&] { return w.requestsOf(vorn::CHAT_READ_RECEIPT).size() == 1; }, 60s));
  const auto receipt = w.requestsOf(vorn::CHAT_READ_RECEIPT)[0].chat_read_receipt_request();
  EXPECT_EQ(receipt.room_id(), 7);
  EXPECT_EQ(receipt.last_read_msg_id(), 11);
  EXPECT_EQ(receipt.device_id(), kDevice);

  // Down for longer than the test lasts.
  w.api->client().dispose();
  // After dispose, each call must report "no response" well within the 1 s given to run instead of
  // waiting for a reply.
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto outcome = run(*w.api, c.call, 1s);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().text, q("no response"));
    EXPECT_EQ(outcome->error().origin, ApiError::Origin::link);
  }
  // With the link down, the receipt is not kept for later: the write failure is logged at once,
  // and after 300 ms the server still holds only the first receipt.
  w.api->chatMarkRead(7, 12);
  EXPECT_TRUE(w.ui.log().has(q("[uds-client] fire-and-forget write failed: type=CHAT_READ_RECEIPT")));
  spin(300ms);
  EXPECT_EQ(w.requestsOf(vorn::CHAT_READ_RECEIPT).size(), 1u);
}

TEST_F(ChatCalls, AnUploadOver16MiBFailsLocallyWhileARequestInFlightCompletes) {
  vorn::PbMessage rooms;
  *rooms.mutable_chat_rooms_response()->add_rooms() = room(7);
  // The server keeps the first request unanswered until its link is closed; the service's
  // one retry then gets the reply. So the other request is still open, whatever the load,
  // when the upload fails.
  w.server->script(vorn::CHAT_ROOMS,
                   std::vector<peers::Answer>{peers::Answer::of(peers::Answer::Kind::kNone), peers::Answer::reply(rooms)});
  // The rooms request goes first and is held open by the kNone answer, so its outcome stays empty
  // until the server answers.
  std::optional<Result<vorn::ChatRoomsResponse, ApiError>> listed;
  w.api->chatGetRooms(nullptr, [&](auto r) { listed = std::move(r); });
  // Waiting for the server's record ensures the held request is in flight before the upload
  // starts.
  ASSERT_TRUE(waitUntil([&] { return w.requestsOf(vorn::CHAT_ROOMS).size() == 1; }, 60s));

  // 17 MiB, one MiB over the 16 MiB named in the test.
  const QByteArray file(17 * 1024 * 1024, 'v');
  std::optional<Result<vorn::ChatMediaUploadResponse, ApiError>> uploaded;
  w.api->chatUploadMedia(file, q("big.mp4"), file.size(), q("video/mp4"), nullptr, [&](auto r) { uploaded = std::move(r); });
  ASSERT_TRUE(waitUntil([&] { return uploaded.has_value(); }));
  ASSERT_FALSE(*uploaded);
  // Only the prefix is fixed; the rest of the text is printed if the check fails.
  EXPECT_TRUE(uploaded->error().text.startsWith(q("message too large: "))) << uploaded->error().text.toStdString();
  EXPECT_EQ(uploaded->error().origin, ApiError::Origin::link);
  // The held request is still unanswered at this point, so the refused upload did not break or
  // reset the shared connection.
  EXPECT_FALSE(listed.has_value()) << "the upload failed before the other request was answered";
  // Closing the server's connections releases the held request; the service retries it, and the
  // retry gets the scripted reply.
  w.server->close_connections(0, "released");

  ASSERT_TRUE(waitUntil([&] { return listed.has_value(); }, 60s));
  ASSERT_TRUE(*listed) << listed->error().text.toStdString();
  EXPECT_EQ((*listed)->rooms_size(), 1);
  // With no upload request at the server and origin link, the size refusal happened on the client
  // before anything was sent.
  EXPECT_TRUE(w.requestsOf(vorn::CHAT_MEDIA_UPLOAD).empty());
  // No socket-closed line and a single LOCAL_START show that the IPC connection to the service
  // stayed up throughout.
  EXPECT_EQ(w.logged(q("[uds-client] socket closed")), 0);
  EXPECT_EQ(w.logged(q("[VornAPI] LOCAL_START succeeded")), 1);
}

}  // namespace
}  // namespace vorn::ui::test
