/*
 * Tests the control protocol's encoding and framing without sockets. Messages go through
 * encode_frame into one byte stream and come back through a FrameReader that is fed piecewise. Bad
 * bodies sort into errors that end the stream and errors that only skip one message. The
 * frame-size limit is checked on both the sending and the reading side, with the same error for
 * the user, and TunnelOptions conversion is checked against JSON of every kind.
 */
#include "vorn/network_extension/control_protocol.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vorn::ne {
namespace {

// The body's size comes first as a four-byte big-endian prefix, so "hello" becomes 00 00 00 05
// then hello; this frames bodies that encode_frame would never produce.
std::string frame(std::string_view json) {
  std::string out;
  const auto n = static_cast<std::uint32_t>(json.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>((n >> 16) & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
  return out + std::string(json);
}

TEST(ControlProtocol, EveryMessageSurvivesTheWire) {
  // One message of each kind, including Start with no options and with empty options, and message
  // data that is not text.
  const std::vector<ControlMessage> messages = {
      control::Start{},
      control::Start{TunnelOptions{{"server_ip", std::string("203.0.113.7")},
                                   {"server_port", std::int64_t{443}},
                                   {"fastest_mode", true},
                                   {"remote_dns_servers_array", Strings{"1.1.1.1", "9.9.9.9"}}}},
      control::Start{TunnelOptions{}},
      control::AppMessage{7, std::string("setFastestMode:true")},
      control::AppMessage{8, std::string("\xff\x00\x80", 3)},
      control::StatusQuery{},
      control::Stop{},
      control::Status{TunnelStatus::kConnected, std::nullopt},
      control::Status{TunnelStatus::kDisconnected,
                      ProviderError{"com.dorvex.vpn1.Tunnel", -2, "VPN connection timed out"}},
      control::AppMessageReply{7, std::nullopt},
      control::AppMessageReply{9, std::string("ok")},
  };
  FrameReader reader;
  std::string stream;
  for (const auto& m : messages) {
    auto f = encode_frame(m);
    ASSERT_TRUE(f) << f.error().to_string();
    stream += *f;
  }
  // Byte by byte, as a slow socket would hand it over.
  std::vector<ControlMessage> got;
  // One byte at a time makes the reader hold partial lengths and bodies; after each byte next() is
  // drained until its optional is empty, which means no whole frame is buffered.
  for (char c : stream) {
    reader.push(std::string_view(&c, 1));
    for (;;) {
      auto next = reader.next();
      ASSERT_TRUE(next) << next.error().to_string();
      if (!*next) break;
      got.push_back(std::move(**next));
    }
  }
  EXPECT_EQ(got, messages);
  // finish() succeeds because the stream ended exactly at a frame boundary.
  EXPECT_TRUE(reader.finish());
}

TEST(ControlProtocol, StartWithAndWithoutOptionsAreDistinct) {
  auto without = decode_message(R"({"type":"start"})");
  auto null = decode_message(R"({"type":"start","options":null})");
  auto empty = decode_message(R"({"type":"start","options":{}})");
  ASSERT_TRUE(without && null && empty);
  // A missing options key and a null one both decode to no options; only {} gives an engaged,
  // empty map.
  EXPECT_FALSE(std::get<control::Start>(*without).options);
  EXPECT_FALSE(std::get<control::Start>(*null).options);
  ASSERT_TRUE(std::get<control::Start>(*empty).options);
  EXPECT_TRUE(std::get<control::Start>(*empty).options->empty());
}

TEST(ControlProtocol, BadFramesEndTheConnectionBadMessagesAreSkipped) {
  struct Case {
    const char* name;
    std::string body;
    ControlErrorKind kind;
  } cases[] = {
      {"not JSON", "hello", ControlErrorKind::kNotJson},
      {"empty", "", ControlErrorKind::kNotJson},
      {"truncated JSON", R"({"type":"st)", ControlErrorKind::kNotJson},
      {"invalid UTF-8", "{\"type\":\"\xc3\x28\"}", ControlErrorKind::kNotJson},
      {"array", R"(["start"])", ControlErrorKind::kNotObject},
      {"number", "42", ControlErrorKind::kNotObject},
      {"too deep", std::string(40, '[') + std::string(40, ']'), ControlErrorKind::kTooDeep},
      {"unknown type", R"({"type":"reboot"})", ControlErrorKind::kUnknownType},
      {"no type", R"({"status":"connected"})", ControlErrorKind::kInvalidMessage},
      {"options not an object", R"({"type":"start","options":[1]})", ControlErrorKind::kInvalidMessage},
      {"message without id", R"({"type":"app_message","data":"AA=="})", ControlErrorKind::kInvalidMessage},
      {"message data not base64", R"({"type":"app_message","id":1,"data":"%%"})", ControlErrorKind::kInvalidMessage},
      {"negative id", R"({"type":"app_message","id":-1,"data":""})", ControlErrorKind::kInvalidMessage},
      {"unknown status", R"({"type":"status","status":"sleeping"})", ControlErrorKind::kInvalidMessage},
      {"error without code", R"({"type":"status","status":"disconnected","error":{"domain":"d","description":"x"}})",
       ControlErrorKind::kInvalidMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReader reader;
    // A good Stop frame follows each bad body, so the second next() shows whether the reader gets
    // past the bad one.
    reader.push(frame(c.body) + frame(R"({"type":"stop"})"));
    auto first = reader.next();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, c.kind);
    auto second = reader.next();
    // Errors that end the connection are sticky, and every later next() returns the same kind;
    // other errors drop only the bad frame, and the Stop behind it arrives.
    if (first.error().ends_connection()) {
      ASSERT_FALSE(second);  // the stream is done with for good
      EXPECT_EQ(second.error().kind, c.kind);
    } else {
      ASSERT_TRUE(second && *second);
      EXPECT_EQ(**second, ControlMessage(control::Stop{}));
    }
  }
}

TEST(ControlProtocol, OversizedFramesFailBeforeTheirBodyArrives) {
  FrameReader reader(1024);
  std::string announce("\x00\x00\x04\x01", 4);  // 1025 bytes
  reader.push(announce);
  // The error comes from the length prefix alone, since no body byte was pushed.
  auto r = reader.next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ControlErrorKind::kFrameTooLarge);
  EXPECT_TRUE(r.error().ends_connection());
  EXPECT_EQ(r.error().as_provider_error(),
            (ProviderError{kControlChannelErrorDomain, kControlMessageTooLarge,
                           "control message too large: 1025 bytes, more than the 1024 that the tunnel provider reads"}));

  // The sender refuses such a frame itself, and the connection stays usable for others.
  auto big = encode_frame(control::AppMessage{1, std::string(2000, 'x')}, 1024);
  // The second argument of encode_frame is the limit: 2000 bytes of data exceed 1024, while a Stop
  // fits.
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, ControlErrorKind::kFrameTooLarge);
  EXPECT_TRUE(encode_frame(control::Stop{}, 1024));
}

// Whichever side catches a start over the limit, the user is told the same.
TEST(ControlProtocol, AFrameOverTheLimitIsRefusedInTheSameWordsWhenSentAndWhenAnnounced) {
  Strings servers;
  std::string joined;
  // The 20000 addresses appear twice, once in the list and once in the joined text, which puts the
  // body over the 1048576-byte default, as asserted below.
  for (int i = 0; i < 20000; ++i) {
    servers.push_back("2001:db8:ffff:ffff:ffff:ffff:ffff:" + std::to_string(i % 10000));
    joined += (i == 0 ? "" : ",") + servers.back();
  }
  // As the host's manager makes them: the list, and the same joined as one text.
  const control::Start start{TunnelOptions{{"remote_dns_servers_array", servers}, {"remote_dns_servers", joined}}};
  // SIZE_MAX lifts the limit, so the whole frame is built to measure its body and to feed its
  // first bytes to a reader.
  auto whole = encode_frame(start, SIZE_MAX);
  ASSERT_TRUE(whole);
  const std::size_t body = whole->size() - 4;
  ASSERT_GT(body, kDefaultMaxFrame);

  auto sent = encode_frame(start);
  ASSERT_FALSE(sent);
  FrameReader reader;
  // The size check needs nothing past the length, so 100 body bytes are enough.
  reader.push(std::string_view(*whole).substr(0, 4 + 100));  // the length and the body's first bytes
  auto announced = reader.next();
  ASSERT_FALSE(announced);
  // The sender's refusal and the reader's announcement both become the same ProviderError, built
  // from the body size and the default limit.
  const ProviderError expected = control_message_too_large(body, kDefaultMaxFrame);
  EXPECT_EQ(sent.error().as_provider_error(), expected);
  EXPECT_EQ(announced.error().as_provider_error(), expected);
  EXPECT_EQ(expected.description, "control message too large: " + std::to_string(body) +
                                      " bytes, more than the 1048576 that the tunnel provider reads");

  // A stream broken otherwise is told as it is.
  FrameReader garbage;
  garbage.push(frame("hello"));
  auto not_json = garbage.next();
  ASSERT_FALSE(not_json);
  // Any other break gets the stream-broken code and the error's own words.
  EXPECT_EQ(not_json.error().as_provider_error(),
            (ProviderError{kControlChannelErrorDomain, kControlStreamBroken, "control frame is not JSON"}));
}

TEST(ControlProtocol, AStreamEndingInsideAFrameIsTruncated) {
  auto f = encode_frame(control::Stop{});
  ASSERT_TRUE(f);
  // Cuts inside the length (1, 3), just after it (4) and one byte short of the end: next() only
  // waits for more, and finish() reports the truncation.
  for (std::size_t cut : {std::size_t{1}, std::size_t{3}, std::size_t{4}, f->size() - 1}) {
    FrameReader reader;
    reader.push(f->substr(0, cut));
    auto next = reader.next();
    ASSERT_TRUE(next);
    EXPECT_FALSE(*next);
    auto end = reader.finish();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind, ControlErrorKind::kTruncatedFrame);
  }
}

TEST(ControlProtocol, OptionTextsThatAreNotUtf8StillMakeAFrame) {
  // The byte 0xff is not valid UTF-8, yet encoding succeeds; the decoded text has it replaced by
  // U+FFFD, which is EF BF BD in UTF-8.
  auto f = encode_frame(control::Start{TunnelOptions{{"mode", std::string("sm\xffrt")}}});
  ASSERT_TRUE(f);
  FrameReader reader;
  reader.push(*f);
  auto m = reader.next();
  ASSERT_TRUE(m && *m);
  auto& start = std::get<control::Start>(**m);
  ASSERT_TRUE(start.options);
  EXPECT_EQ(std::get<std::string>(start.options->at("mode")), "sm\xef\xbf\xbdrt");
}

TEST(TunnelOptions, TakesOnlyThePropertyListKinds) {
  auto j = nlohmann::json::parse(R"({
    "text": "a", "empty": "", "int": 443, "negative": -5, "big": 9223372036854775807,
    "too_big": 9223372036854775808, "integral_float": 300.0, "fraction": 1.5, "huge_float": 1e30,
    "yes": true, "list": ["8.8.8.8", "1.1.1.1"], "empty_list": [], "mixed": ["a", 1],
    "null": null, "object": {"a": 1}
  })");
  // Kept are strings, integers that fit int64, integral floats as integers, booleans and lists of
  // strings only; too_big, fraction, huge_float, mixed, null and object are dropped without an
  // error.
  const TunnelOptions expected{
      {"text", std::string("a")},        {"empty", std::string()},
      {"int", std::int64_t{443}},        {"negative", std::int64_t{-5}},
      {"big", std::int64_t{INT64_MAX}},  {"integral_float", std::int64_t{300}},
      {"yes", true},                     {"list", Strings{"8.8.8.8", "1.1.1.1"}},
      {"empty_list", Strings{}},
  };
  EXPECT_EQ(options_from_json(j), expected);
  // The kept options go back to JSON and return unchanged.
  EXPECT_EQ(options_from_json(options_to_json(expected)), expected);
  // JSON that is not an object gives no options at all.
  EXPECT_TRUE(options_from_json(nlohmann::json::array({1, 2})).empty());
}

}  // namespace
}  // namespace vorn::ne
