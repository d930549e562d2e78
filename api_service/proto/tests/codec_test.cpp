/*
 * Tests the codec's encode, decode, decode_into and decode_envelope against fixed byte sequences.
 * Table cases hold Build closures, so each run gets a freshly made message of the case's own type.
 * Exact cases must match in both directions, while read cases are checked only on decoding.
 * Further tests compare strict decoding with keep_unknown decoding for unknown and mistyped
 * fields. They also show that malformed input fails in both modes and leaves the target empty, and
 * that encode's size limit refuses one byte over.
 */
#include "vorn/wire/codec.h"

#include <functional>
#include <memory>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "hex.h"

namespace vorn::wire {
namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
using testing::hex;
using testing::to_hex;

using Build = std::function<std::unique_ptr<Message>()>;

// Turns a filler for a concrete type M into a Build that makes a new M, fills it and returns it as
// a base Message, so one table can mix message types.
template <class M>
Build build(std::function<void(M&)> fill) {
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return std::unique_ptr<Message>(std::move(m));
  };
}

// Encodes under encode's default limit. A failure is recorded by the EXPECT and yields empty
// bytes, so the caller's comparison still runs and shows the difference.
Bytes encoded(const Message& m) {
  auto bytes = encode(m);
  EXPECT_TRUE(bytes.has_value());
  return bytes.has_value() ? *bytes : Bytes{};
}

// The service's writer and reader against byte sequences that every side of the system
// must agree on: each case is encoded and compared byte for byte, then decoded and
// compared field for field, presence included.
struct ExactCase {
  const char* name;
  Build message;
  // The expected encoding as hex digits, with spaces between bytes for reading only.
  const char* bytes;
};

const ExactCase kExactCases[] = {
    {"empty envelope is zero bytes", build<PbMessage>([](auto&) {}), ""},
    {"ping request", build<PbMessage>([](auto& m) {
       m.set_type(LOCAL_PING);
       m.set_request_id("7");
     }),
     "08 6A 12 01 37"},
    {"successful start reply carries type and id only", build<PbMessage>([](auto& m) {
       m.set_type(LOCAL_START);
       m.set_request_id("1");
     }),
     "08 64 12 01 31"},
    {"present empty hash is written, absent device id is not",
     build<VpnNodesRequest>([](auto& m) { m.set_last_known_hash(""); }), "0A 00"},
    {"payload holding only defaults is still present", build<PbMessage>([](auto& m) {
       // A payload member holding only default values still writes its tag and a zero length, so
       // it decodes as present.
       m.set_type(CHAT_PIN_MESSAGE);
       m.set_request_id("3");
       m.mutable_chat_pin_message_response()->set_success(false);
     }),
     "08 18 12 01 33 8A 03 00"},
    {"disconnect status is an empty payload", build<PbMessage>([](auto& m) {
       m.set_type(LOCAL_VPN_STATUS);
       m.set_request_id("2");
       // Calling the mutable_ accessor alone marks the member present, with nothing inside it.
       m.mutable_local_vpn_status_request();
     }),
     "08 65 12 01 32 C2 04 00"},
    {"negative latency takes ten bytes", build<NodeSpeedResult>([](auto& m) { m.set_ping_ms(-1); }),
     "20 FF FF FF FF FF FF FF FF FF 01"},
    {"newest page leaves out before_msg_id", build<ChatMessagesRequest>([](auto& m) {
       // Setting before_msg_id to 0 writes no bytes, and the decoded message, which reads 0 by
       // default, still compares equal.
       m.set_room_id(5);
       m.set_before_msg_id(0);
       m.set_limit(50);
       m.set_device_id("d");
     }),
     "08 05 18 32 22 01 64"},
    {"mentions keep order and repeats", build<ChatSendMessageRequest>([](auto& m) {
       // Each repeated string gets its own tag, in insertion order, and the duplicate is kept.
       m.add_mentions("alice");
       m.add_mentions("bob");
       m.add_mentions("alice");
     }),
     "5A 05 61 6C 69 63 65 5A 03 62 6F 62 5A 05 61 6C 69 63 65"},
    {"two-byte keys in ascending tag order", build<ClientConfigResponse>([](auto& m) {
       // The encoder writes fields by field number, not in the order they were set.
       m.set_max_upload_bandwidth(100);
       m.set_max_isp_download_bandwidth(300);
     }),
     "88 01 AC 02 F8 01 64"},
    {"type number outside the enum is kept", build<PbMessage>([](auto& m) {
       // A number the enum lacks is stored and written back as given.
       m.set_type(static_cast<MessageType>(12345));
     }),
     "08 B9 60"},
    {"satisfaction number outside the enum is kept", build<UserStatisticsRequest>([](auto& m) {
       m.set_satisfaction_status(static_cast<SatisfactionStatus>(7));
     }),
     "D8 02 07"},
    {"reply preview nests two levels", build<ChatMessageItem>([](auto& m) {
       m.set_message_id(3);
       // Each level is another ChatMessageItem, so this nests the same message type inside itself.
       auto* mid = m.mutable_reply_to_preview();
       mid->set_message_id(2);
       mid->mutable_reply_to_preview()->set_message_id(1);
     }),
     "08 03 7A 06 08 02 7A 02 08 01"},
    {"node list entry", build<VpnNodesResponse>([](auto& m) {
       (*m.mutable_nodes_by_country())["CN"].add_nodes()->set_ip("1.2.3.4");
       m.set_current_hash("h");
     }),
     "0A 11 0A 02 43 4E 12 0B 0A 09 0A 07 31 2E 32 2E 33 2E 34 12 01 68"},
    // The protobuf runtime writes both halves of every map entry, an empty group included;
    // readers take the key-only form alike (see ReadsWhatOtherWritersProduce).
    {"node list entry of an empty group", build<VpnNodesResponse>([](auto& m) {
       (*m.mutable_nodes_by_country())["CN"];
     }),
     "0A 06 0A 02 43 4E 12 00"},
};

// Encoded output is compared as hex text so that a mismatch prints readable bytes. The expected
// bytes are then decoded into an empty instance of the case's type and compared field by field.
TEST(Codec, MatchesTheAgreedBytesBothWays) {
  for (const auto& c : kExactCases) {
    SCOPED_TRACE(c.name);
    const auto message = c.message();
    const Bytes expected = hex(c.bytes);
    EXPECT_EQ(to_hex(encoded(*message)), to_hex(expected));

    // New() gives an empty message of the concrete type, which the table holds only as Message.
    std::unique_ptr<Message> decoded(message->New());
    ASSERT_TRUE(decode_into(expected, *decoded).has_value());
    // Equals also compares which singular fields are set, so a lost or invented presence fails
    // here.
    EXPECT_TRUE(MessageDifferencer::Equals(*decoded, *message))
        << "decoded: " << decoded->ShortDebugString()
        << "\nexpected: " << message->ShortDebugString();
  }
}

// A hash sent empty reads as present with an empty value, while the device id, never sent, reads
// as absent.
TEST(Codec, PresentEmptyStringStaysApartFromAbsent) {
  auto request = decode<VpnNodesRequest>(hex("0A 00"));
  ASSERT_TRUE(request.has_value());
  EXPECT_TRUE(request->has_last_known_hash());
  EXPECT_EQ(request->last_known_hash(), "");
  EXPECT_FALSE(request->has_device_id());
}

// Bytes that other writers produce (the UI writes every field it set; peers may order or
// repeat things differently) and what the service reads from them.
struct ReadCase {
  const char* name;
  const char* bytes;
  Build expected;
};

// Only decoding is checked for these inputs, because the encoder need not reproduce their bytes.
const ReadCase kReadCases[] = {
    {"later payload member wins", "D2 02 00 DA 02 00",
     build<PbMessage>([](auto& m) { m.mutable_chat_rooms_response(); })},
    {"same payload member twice is merged", "B2 04 03 0A 01 61 B2 04 03 12 01 62",
     build<PbMessage>([](auto& m) {
       // Two occurrences of the same message field merge, so the fields of both end up set.
       m.mutable_local_start_request()->set_secure_id("a");
       m.mutable_local_start_request()->set_os_type("b");
     })},
    {"fields in any order", "12 01 37 08 6A", build<PbMessage>([](auto& m) {
       // The order of fields on the wire does not affect what is decoded.
       m.set_type(LOCAL_PING);
       m.set_request_id("7");
     })},
    {"written defaults read as absent ones", "C2 04 08 08 00 12 00 1A 00 22 00",
     build<PbMessage>([](auto& m) { m.mutable_local_vpn_status_request(); })},
    {"duplicate map key keeps the later entry",
     "2A 1A 0A 0B 0A 02 43 4E 12 05 0A 03 0A 01 61 0A 0B 0A 02 43 4E 12 05 0A 03 0A 01 62",
     build<PbMessage>([](auto& m) {
       (*m.mutable_vpn_nodes_response()->mutable_nodes_by_country())["CN"].add_nodes()->set_ip("b");
     })},
    {"map entry with the key alone is an empty group", "2A 06 0A 04 0A 02 43 4E",
     build<PbMessage>([](auto& m) {
       (*m.mutable_vpn_nodes_response()->mutable_nodes_by_country())["CN"];
     })},
    {"map entry with the value alone has an empty key", "2A 09 0A 07 12 05 0A 03 0A 01 61",
     build<PbMessage>([](auto& m) {
       (*m.mutable_vpn_nodes_response()->mutable_nodes_by_country())[""].add_nodes()->set_ip("a");
     })},
};

TEST(Codec, ReadsWhatOtherWritersProduce) {
  for (const auto& c : kReadCases) {
    SCOPED_TRACE(c.name);
    const auto expected = c.expected();
    std::unique_ptr<Message> decoded(expected->New());
    ASSERT_TRUE(decode_into(hex(c.bytes), *decoded).has_value());
    EXPECT_TRUE(MessageDifferencer::Equals(*decoded, *expected))
        << "decoded: " << decoded->ShortDebugString()
        << "\nexpected: " << expected->ShortDebugString();
  }
}

// The same bytes are decoded in both modes and re-encoded. Strict mode drops the unknown field,
// while keep_unknown writes it back after the known fields of the message that held it, even when
// that message sits deep inside a map value.
TEST(Codec, ServiceDropsUnknownFieldsAndUiKeepsThemAfterKnownOnes) {
  // Field 99 arrives before the known fields of a CHAT_MESSAGES reply, and again inside a
  // node of a map value.
  struct Case {
    const char* name;
    const char* bytes;
    const char* service_writes;
    const char* ui_writes;
  };
  const Case cases[] = {
      {"top level", "98 06 01 08 16 12 01 35", "08 16 12 01 35", "08 16 12 01 35 98 06 01"},
      {"inside a map value", "2A 10 0A 0E 0A 02 43 4E 12 08 0A 06 98 06 01 0A 01 61",
       "2A 0D 0A 0B 0A 02 43 4E 12 05 0A 03 0A 01 61",
       "2A 10 0A 0E 0A 02 43 4E 12 08 0A 06 0A 01 61 98 06 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = decode_envelope(hex(c.bytes), DecodeMode::strict);
    ASSERT_TRUE(service.has_value());
    EXPECT_EQ(to_hex(encoded(*service)), to_hex(hex(c.service_writes)));

    auto ui = decode_envelope(hex(c.bytes), DecodeMode::keep_unknown);
    ASSERT_TRUE(ui.has_value());
    EXPECT_EQ(to_hex(encoded(*ui)), to_hex(hex(c.ui_writes)));
  }
}

// Strict decoding fails with an undecodable error that mentions the wire type, while keep_unknown
// accepts the same bytes.
TEST(Codec, ServiceRefusesKnownFieldOfTheWrongWireTypeWhereUiKeepsIt) {
  struct Case {
    const char* name;
    const char* bytes;
  };
  const Case cases[] = {
      {"string as varint", "08 6A 10 05"},
      {"enum as fixed64", "09 01 00 00 00 00 00 00 00"},
      {"payload member as varint", "28 01"},
      {"map key as varint", "2A 06 0A 04 08 01 12 00"},
      {"map value as varint", "2A 08 0A 06 0A 02 43 4E 10 01"},
      {"node field deep in the list", "2A 0C 0A 0A 0A 02 43 4E 12 04 0A 02 08 01"},
      {"message field as fixed32", "3A 05 75 01 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = decode_envelope(hex(c.bytes), DecodeMode::strict);
    ASSERT_FALSE(service.has_value());
    EXPECT_EQ(service.error().kind, WireError::Kind::undecodable);
    // Only the phrase is checked, so the field name and numbers around it may change.
    EXPECT_NE(service.error().message().find("wire type"), std::string::npos) << service.error().message();

    EXPECT_TRUE(decode_envelope(hex(c.bytes), DecodeMode::keep_unknown).has_value());
  }
}

// The mistyped field is held as unknown rather than set, so request_id reads empty, yet
// re-encoding reproduces the input exactly.
TEST(Codec, UiWritesBackAMistypedFieldAsItCame) {
  auto ui = decode_envelope(hex("08 6A 10 05"), DecodeMode::keep_unknown);
  ASSERT_TRUE(ui.has_value());
  EXPECT_EQ(ui->request_id(), "");
  EXPECT_EQ(to_hex(encoded(*ui)), "08 6A 10 05");
}

// Each input breaks the protobuf encoding itself, so both modes fail with the same generic message
// naming the envelope type.
TEST(Codec, MalformedInputFailsInBothModes) {
  struct Case {
    const char* name;
    const char* bytes;
  };
  const Case cases[] = {
      {"truncated varint", "08 80"},
      {"truncated key", "8A"},
      {"length past the end", "12 05 61"},
      {"nested length past its message", "2A 02 0A 05 61 62 63"},
      {"wire type 6", "0E"},
      {"wire type 7", "0F 00"},
      {"stray end group", "0C"},
      {"field number 0", "02 00"},
      {"string that is not UTF-8", "12 01 FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto mode : {DecodeMode::strict, DecodeMode::keep_unknown}) {
      PbMessage out;
      // The target is filled in first so that the check below shows a failed decode empties it,
      // rather than leaving old or partial fields.
      out.set_request_id("left over");
      auto r = decode_into(hex(c.bytes), out, mode);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, WireError::Kind::undecodable);
      EXPECT_EQ(r.error().message(), "invalid protobuf encoding of vorn.PbMessage");
      // Nothing of a rejected input is used.
      EXPECT_EQ(out.ByteSizeLong(), 0u);
    }
  }
}

// Under the default mode the whole group, together with its nested value, is skipped and not
// written back, while the known type field still decodes.
TEST(Codec, UnknownGroupIsSkipped) {
  // Field 99 as a group holding a varint: no longer written by anyone, still valid input.
  auto m = decode_envelope(hex("9B 06 08 01 9C 06 08 6A"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->type(), LOCAL_PING);
  EXPECT_EQ(to_hex(encoded(*m)), "08 6A");
}

// The second argument to encode is a limit on the encoded size: this ping is 5 bytes, so a limit
// of 5 passes and a limit of 4 fails with too_large reporting 5.
TEST(Codec, EncodeRefusesWhatItsReaderWouldRefuse) {
  PbMessage m;
  m.set_type(LOCAL_PING);
  m.set_request_id("7");
  EXPECT_TRUE(encode(m, 5).has_value());
  auto over = encode(m, 4);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, WireError::Kind::too_large);
  EXPECT_EQ(over.error().message(), "message too large: 5 bytes");
}

}  // namespace
}  // namespace vorn::wire
