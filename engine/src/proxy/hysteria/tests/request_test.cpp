// What the client puts on the wire apart from QUIC: stream request headers, the padding of an
// authentication, the texts of statuses and durations, and the reconnect schedule.
#include <gtest/gtest.h>

#include "h3_auth.h"
#include "padding.h"
#include "reconnect_queue.h"
#include "stream_header.h"
#include "time_text.h"

namespace brimlet::hysteria {
namespace {

// Narrows each int literal to one byte, so expected headers can be written as plain numbers.
std::vector<std::uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<std::uint8_t> out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(RequestHeader, TypeLengthAndDestinationText) {
  // The two leading bytes carry the request type (TCP here, UDP below); 0x0F is 15, the length of
  // "example.org:443", which fits in one byte.
  std::vector<std::uint8_t> want = bytes({0x44, 0x03, 0x0F});
  const std::string name = "example.org:443";
  want.insert(want.end(), name.begin(), name.end());
  EXPECT_EQ(request_header(kTcpRequest, destination_text(SocksAddr::domain("example.org", 443))), want);

  // 64 bytes or more take a two-byte length.
  const std::string long_name = std::string(60, 'a') + ".org";
  // 60 letters plus ".org" plus ":53" make 67 characters; past 63 the length takes the two-byte
  // form, 0x40 then 67, so the header is 4 bytes before the text.
  const auto h = request_header(kUdpRequest, destination_text(SocksAddr::domain(long_name, 53)));
  EXPECT_EQ(std::vector<std::uint8_t>(h.begin(), h.begin() + 4), bytes({0x44, 0x02, 0x40, 67}));
  EXPECT_EQ(h.size(), 4u + 67u);

  // IPv6 addresses are bracketed so the port's colon stays apart; IPv4 addresses are not.
  EXPECT_EQ(destination_text(SocksAddr(asio::ip::make_address("2001:db8::1"), 443)), "[2001:db8::1]:443");
  EXPECT_EQ(destination_text(SocksAddr(asio::ip::make_address("10.0.0.1"), 80)), "10.0.0.1:80");
}

TEST(Padding, LengthFollowsTheClockAndIsAPrefixOfTheTable) {
  EXPECT_EQ(padding_table().size(), 512u);
  for (char c : padding_table()) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
  struct Case {
    std::uint32_t nanos;
    std::size_t length;
  };
  // Length is 256 plus the low byte of the nanoseconds: 255 gives 511, and 256 wraps back to 256.
  for (const Case c : {Case{0, 256}, Case{255, 511}, Case{256, 256}, Case{999'999'999, 256 + (999'999'999 & 0xFF)}}) {
    const std::string p = padding_for(c.nanos);
    EXPECT_EQ(p.size(), c.length);
    EXPECT_EQ(p, padding_table().substr(0, c.length));
  }
  // The real clock gives no fixed value, only the 256 to 511 range.
  const std::size_t now = padding_now().size();
  EXPECT_GE(now, 256u);
  EXPECT_LE(now, 511u);
}

TEST(Texts, StatusesDurationsAndSeconds) {
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(404), "404 Not Found");
  // An unknown code still gets a text rather than an error.
  EXPECT_EQ(status_text(233), "233 <unknown status code>");
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  // Durations and seconds drop trailing zeros: 1050000 ns is "1.05ms", 250 ms is "0.25".
  EXPECT_EQ(debug_duration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(debug_duration(nanoseconds(23'456'789)), "23.456789ms");
  EXPECT_EQ(debug_duration(microseconds(150)), "150µs");
  EXPECT_EQ(debug_duration(nanoseconds(1'050'000)), "1.05ms");
  EXPECT_EQ(debug_duration(nanoseconds(0)), "0ns");
  EXPECT_EQ(seconds_text(std::chrono::seconds(6)), "6");
  EXPECT_EQ(seconds_text(milliseconds(250)), "0.25");
  EXPECT_EQ(seconds_text(milliseconds(3050)), "3.05");
}

TEST(Backoff, FourEightThenTen) {
  struct Case {
    std::uint32_t failures, units;
  };
  // Units stop growing at 10 from the third failure on, with no overflow even at UINT32_MAX; a 5 s
  // unit makes the first wait 20 s.
  for (const Case c : {Case{1, 4}, Case{2, 8}, Case{3, 10}, Case{6, 10}, Case{UINT32_MAX, 10}}) {
    EXPECT_EQ(backoff_units(c.failures), c.units) << c.failures;
  }
}

}  // namespace
}  // namespace brimlet::hysteria
