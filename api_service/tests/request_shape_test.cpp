#include "ipc/request_shape.h"

#include <gtest/gtest.h>

#include <string>

#include "vorn/wire/codec.h"

namespace vorn::api {
namespace {

PbMessage typed(int type, const std::string& id) {
  PbMessage m;
  m.set_type(static_cast<MessageType>(type));
  m.set_request_id(id);
  return m;
}

constexpr RequestLimits kLimits{.elements = 64, .overhead = 16 << 10};

// Whatever a request holds, the bound taken from its bytes is at least what parsing them
// builds; requests that carry only what their type uses pass, with their type's own lists up
// to the limit.
TEST(RequestShape, TheBoundCoversWhatParsingBuildsAndOnlyWhatTheTypeUsesPasses) {
  struct Case {
    const char* name;
    PbMessage request;
    const char* refusal;  // empty: passes
  };
  std::vector<Case> cases;
  cases.push_back({"a bare ping", typed(LOCAL_PING, "7"), ""});
  {
    PbMessage m = typed(USER_STATISTICS, "s");
    for (int i = 0; i < 64; ++i) m.mutable_user_statistics_request()->add_node_speeds()->set_node_ip("10.0.0.1");
    cases.push_back({"statistics with as many node speeds as allowed", m, ""});
    m.mutable_user_statistics_request()->add_node_speeds();
    cases.push_back({"statistics with one node speed too many", m, "request carries more than 64 list elements"});
  }
  {
    PbMessage m = typed(CHAT_SEND_MESSAGE, "m");
    m.mutable_chat_send_message_request()->set_content(std::string(100 << 10, 'c'));
    for (int i = 0; i < 60; ++i) m.mutable_chat_send_message_request()->add_mentions(std::string(i, 'u'));
    cases.push_back({"a long message with mentions", m, ""});
  }
  {
    PbMessage m = typed(LOCAL_PING, "p");
    m.mutable_chat_user_info_response()->add_devices();
    cases.push_back({"a ping carrying a response", m, "LOCAL_PING request does not carry chat_user_info_response"});
  }
  {
    PbMessage m = typed(CHAT_MEDIA_DOWNLOAD, "d");
    m.mutable_chat_media_download_request();
    m.set_error("e");
    cases.push_back({"a download with its own payload and an error text", m, ""});
  }
  {
    PbMessage m = typed(12345, "u");
    m.mutable_local_start_request();
    cases.push_back({"an unknown type carrying a payload", m, "UNKNOWN request does not carry local_start_request"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = wire::encode(c.request);
    ASSERT_TRUE(bytes);
    auto shape = shape_request(*bytes, kLimits);
    ASSERT_TRUE(shape) << shape.error();
    EXPECT_EQ(shape->refusal.value_or(""), c.refusal);
    if (shape->refusal) {
      EXPECT_EQ(shape->type, static_cast<int>(c.request.type()));
      EXPECT_EQ(shape->request_id, c.request.request_id());
      continue;
    }
    auto parsed = wire::decode_envelope(*bytes);
    ASSERT_TRUE(parsed);
    EXPECT_GE(shape->decoded_bound, parsed->SpaceUsedLong());
    EXPECT_LE(shape->decoded_bound, bytes->size() + kLimits.overhead);
  }
}

// Empty repeated records cost two bytes each on the wire and far more once parsed: a request
// made of them (of its own type) is refused for what it would take, not for its size.
TEST(RequestShape, ARequestThatWouldTakeMoreThanItsSizeAllowsIsRefused) {
  PbMessage m = typed(USER_STATISTICS, "s");
  for (int i = 0; i < 1000; ++i) m.mutable_user_statistics_request()->add_node_speeds();
  auto bytes = wire::encode(m);
  ASSERT_TRUE(bytes);
  auto shape = shape_request(*bytes, {.elements = 1000, .overhead = 4 << 10});
  ASSERT_TRUE(shape) << shape.error();
  ASSERT_TRUE(shape->refusal);
  EXPECT_NE(shape->refusal->find("once parsed"), std::string::npos) << *shape->refusal;
  EXPECT_GE(shape->decoded_bound, m.SpaceUsedLong());
}

TEST(RequestShape, BytesThatAreNoEnvelopeFailAsADecodeDoes) {
  const std::uint8_t truncated[] = {0x12, 0x05, 'a'};
  auto shape = shape_request(truncated, kLimits);
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error(), "invalid protobuf encoding of vorn.PbMessage");
}

// A text that is not UTF-8 could never be parsed (protobuf refuses it, after a line of its
// own): wherever it is, the bytes fail as bytes that are no envelope do, never as a refusal,
// whose reply would carry the id back.
TEST(RequestShape, ATextThatIsNotUtf8FailsAsBytesThatAreNoEnvelope) {
  const std::string not_utf8 = "\xff\xfe";
  auto bytes_of = [](const PbMessage& m) { return m.SerializeAsString(); };  // protobuf writes it, with a complaint
  struct Case {
    const char* name;
    std::string bytes;
    std::string problem;
  };
  std::vector<Case> cases;
  cases.push_back({"the id of a ping", bytes_of(typed(LOCAL_PING, not_utf8)),
                   "field vorn.PbMessage.request_id (2) is not UTF-8"});
  {
    PbMessage m = typed(LOCAL_PING, not_utf8);
    m.mutable_chat_user_info_response()->add_devices();
    cases.push_back({"the id of a request carrying what its type does not use", bytes_of(m),
                     "field vorn.PbMessage.request_id (2) is not UTF-8"});
  }
  {
    PbMessage m = typed(CHAT_SEND_MESSAGE, "m");
    m.mutable_chat_send_message_request()->add_mentions("ok");
    m.mutable_chat_send_message_request()->add_mentions("x" + not_utf8);
    cases.push_back({"a mention deep in the payload", bytes_of(m), "is not UTF-8"});
  }
  {
    PbMessage m = typed(USER_STATISTICS, "");
    for (int i = 0; i < 65; ++i) m.mutable_user_statistics_request()->add_node_speeds();
    PbMessage id;
    id.set_request_id(not_utf8);
    cases.push_back({"the id after more list elements than allowed", bytes_of(m) + bytes_of(id),
                     "request id is not UTF-8"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* data = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    auto shape = shape_request(std::span<const std::uint8_t>(data, c.bytes.size()), kLimits);
    ASSERT_FALSE(shape) << shape->refusal.value_or("passed");
    EXPECT_NE(shape.error().find(c.problem), std::string::npos) << shape.error();
  }
}

}  // namespace
}  // namespace vorn::api
