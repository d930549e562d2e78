/*
 * Checks the plain and debug text of error codes, transport errors and each connection error
 * alternative. It also checks that a peer's close reason with invalid UTF-8 is still printed
 * rather than refused.
 */
#include <gtest/gtest.h>

#include "ferrule/proto/close.h"
#include "ferrule/proto/connection_error.h"
#include "ferrule/proto/transport_error.h"

namespace ferrule::proto {
namespace {

TEST(Code, PrintsDescriptionsAndCryptoRange) {
  EXPECT_EQ(Code::kFrameEncodingError.to_string(), "received a frame that was badly formatted");
  // 0x178 lies in the crypto range: 0x178 - 0x100 = 0x78, which to_string prints in decimal as 120
  // and debug_string below prints in hex as 78.
  EXPECT_EQ(Code(0x178).to_string(), "the cryptographic handshake failed: error 120");
  // 0x11 has no named code and is outside the crypto range, so it falls back to a generic text.
  EXPECT_EQ(Code(0x11).to_string(), "unknown error");
  EXPECT_EQ(Code::kNoViablePath.debug_string(), "NO_VIABLE_PATH");
  EXPECT_EQ(Code::crypto(0x78).debug_string(), "Code::crypto(78)");
  EXPECT_EQ(Code(0x11).debug_string(), "Code(11)");
}

TEST(TransportError, PrintsCodeFrameAndReason) {
  auto e = TransportError::protocol_violation("illegal frame type in handshake");
  e.frame = FrameType::kStream;
  EXPECT_EQ(e.to_string(),
            "detected an error with protocol compliance that was not covered by more specific "
            "error codes in STREAM: illegal frame type in handshake");
  EXPECT_EQ(TransportError::connection_refused().to_string(),
            "the server refused to accept a new connection");
  EXPECT_EQ(TransportError::transport_parameter_error("malformed").debug_string(),
            "Error { code: TRANSPORT_PARAMETER_ERROR, frame: None, reason: \"malformed\", crypto: None }");
}

TEST(ConnectionError, PrintsEachAlternative) {
  struct Case {
    ConnectionError error;
    std::string text;
  };
  // An application close with an empty reason prints only its code; a non-empty reason is followed
  // by the code in parentheses.
  const Case cases[] = {
      {ConnectionError::VersionMismatch{}, "peer doesn't implement any supported version"},
      {ConnectionClose{Code::kNoError, std::nullopt, Bytes()},
       "aborted by peer: the connection is being closed abruptly in the absence of any error"},
      {ApplicationClose{VarInt::from_u32(0), Bytes::copy_from(std::string_view("bye"))},
       "closed by peer: bye (code 0)"},
      {ApplicationClose{VarInt::from_u32(0), Bytes()}, "closed by peer: 0"},
      {ConnectionError::Reset{}, "reset by peer"},
      {ConnectionError::TimedOut{}, "timed out"},
      {ConnectionError::LocallyClosed{}, "closed"},
      {ConnectionError::CidsExhausted{}, "CIDs exhausted"},
      {TransportError::flow_control_error("too much"),
       "received more data than permitted in advertised data limits: too much"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
  // debug_string of an alternative without fields is just its bare name.
  EXPECT_EQ(ConnectionError(ConnectionError::TimedOut{}).debug_string(), "TimedOut");
}

TEST(ConnectionClose, InvalidUtf8IsReplacedNotRejected) {
  // Each sequence that is not valid UTF-8 becomes one replacement character in the output, while
  // valid multi-byte sequences pass through unchanged.
  const uint8_t raw[] = {'o', 'k', 0xff, 'x', 0xe2, 0x82, '!', 0xf0, 0x9f, 0x98, 0x80};
  ConnectionClose c{Code::kInternalError, std::nullopt, Bytes::copy_from(raw)};
  EXPECT_EQ(ConnectionError(c).to_string(),
            "aborted by peer: the endpoint encountered an internal error and cannot continue "
            "with the connection: ok\xef\xbf\xbdx\xef\xbf\xbd!\xf0\x9f\x98\x80");
  // Converting a transport error carries its reason text over as the close reason bytes.
  EXPECT_EQ(ConnectionClose::from(TransportError::protocol_violation("why")).reason.as_string_view(), "why");
}

}  // namespace
}  // namespace ferrule::proto
