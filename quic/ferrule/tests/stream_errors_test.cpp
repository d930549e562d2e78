/*
 * Checks the display and debug texts of the stream error types, wrapped errors included. A
 * ReadError inside ReadExactError shows its text unchanged, while inside ReadToEndError it gains a
 * "read error: " prefix.
 */
#include "ferrule/stream_errors.h"

#include <gtest/gtest.h>

#include "vorn/format.h"

namespace ferrule {
namespace {

TEST(StreamErrors, DisplayAndDebugTexts) {
  struct Case {
    std::string display;
    std::string debug;
    std::string want_display;
    std::string want_debug;
  };
  // One shared ConnectionError serves the ConnectionLost cases; the expected "connection lost"
  // text does not show its reason.
  const ConnectionError timed_out{ConnectionError::TimedOut{}};
  // Each row holds the texts that were produced and the texts wanted; rows with both debug strings
  // empty check only the display text.
  const Case cases[] = {
      {WriteError(WriteError::Stopped{VarInt::from_u32(5)}).to_string(),
       WriteError(WriteError::Stopped{VarInt::from_u32(5)}).debug_string(), "sending stopped by peer: error 5",
       "Stopped(5)"},
      {WriteError(WriteError::ConnectionLost{timed_out}).to_string(), "", "connection lost", ""},
      {WriteError(WriteError::ClosedStream{}).to_string(), WriteError(WriteError::ClosedStream{}).debug_string(),
       "closed stream", "ClosedStream"},
      {WriteError(WriteError::ZeroRttRejected{}).to_string(), "", "0-RTT rejected", ""},
      {ReadError(ReadError::Reset{VarInt::from_u32(7)}).to_string(),
       ReadError(ReadError::Reset{VarInt::from_u32(7)}).debug_string(), "stream reset by peer: error 7", "Reset(7)"},
      {ReadError(ReadError::ConnectionLost{timed_out}).to_string(), "", "connection lost", ""},
      {ReadError(ReadError::ClosedStream{}).to_string(), "", "closed stream", ""},
      {ReadError(ReadError::IllegalOrderedRead{}).to_string(), "", "ordered read after unordered read", ""},
      {ReadError(ReadError::ZeroRttRejected{}).to_string(), "", "0-RTT rejected", ""},
      {ReadExactError(ReadExactError::FinishedEarly{3}).to_string(),
       ReadExactError(ReadExactError::FinishedEarly{3}).debug_string(), "stream finished early (3 bytes read)",
       "FinishedEarly(3)"},
      {ReadExactError(ReadError(ReadError::Reset{VarInt::from_u32(7)})).to_string(), "",
       "stream reset by peer: error 7", ""},
      {ReadToEndError(ReadToEndError::TooLong{}).to_string(), "", "stream too long", ""},
      {ReadToEndError(ReadError(ReadError::ClosedStream{})).to_string(), "", "read error: closed stream", ""},
  };
  // Both pairs are compared for every row; in display-only rows the two empty debug strings match
  // trivially.
  for (const Case& c : cases) {
    EXPECT_EQ(c.display, c.want_display);
    EXPECT_EQ(c.debug, c.want_debug);
  }
}

}  // namespace
}  // namespace ferrule
