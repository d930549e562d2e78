// Failures as values: would-block, swallowed send errors, receive errors that repeat, and
// the caller's mistakes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "cmsg/sockaddr.h"
#include "support/log_lines.h"
#include "support/loopback.h"
#include "support/receive.h"

namespace ferrule::udp {
namespace {

using testing::Family;
using vorn::log::Level;
using namespace std::chrono_literals;

TEST(Faults, EmptySocketReportsWouldBlock) {
  for (AppleDatapath dp : {AppleDatapath::Fast, AppleDatapath::Slow}) {
    auto s = testing::open_socket(Family::kV4, dp);
    ASSERT_TRUE(s);
    std::vector<uint8_t> buf(1500);
    std::span<uint8_t> bufs[] = {buf};
    RecvInfo infos[1];
    auto r = s->state->recv(bufs, infos);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_would_block()) << debug_string(dp) << ": " << r.error().to_string();
    EXPECT_EQ(s->state->recv_error_backoff(), 0ns);
  }
}

// A failed send is lost like a dropped datagram (loss recovery resends it): it reports
// success, and only the first failure of an interval is logged. EMSGSIZE is a too-large MTU
// probe and logs nothing.
TEST(Faults, SendErrorsCountAsSentAndLogOncePerInterval) {
  struct Case {
    const char* name;
    AppleDatapath datapath;
    bool wrong_family;  // else an oversized datagram (EMSGSIZE)
    size_t datagrams;
    std::chrono::seconds interval;
    size_t logged;
  };
  const Case cases[] = {
      {"SlowOncePerInterval", AppleDatapath::Slow, true, 1, 60s, 1},
      {"SlowEveryTimeWithoutInterval", AppleDatapath::Slow, true, 1, 0s, 2},
      {"FastBatchOnce", AppleDatapath::Fast, true, 5, 60s, 1},
      {"SlowTooLarge", AppleDatapath::Slow, false, 1, 0s, 0},
      {"FastTooLarge", AppleDatapath::Fast, false, 1, 0s, 0},
  };
  for (const Case& c : cases) {
    testing::LogLines log;
    UdpSettings settings;
    settings.send_error_log_interval = c.interval;
    auto tx = testing::open_socket(Family::kV4, c.datapath, settings);
    ASSERT_TRUE(tx);
    // An IPv6 destination on an IPv4 socket: EAFNOSUPPORT.
    proto::SocketAddr dst = c.wrong_family ? proto::SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9)
                                           : proto::SocketAddr::v4({127, 0, 0, 1}, 9);
    std::vector<uint8_t> bytes(c.wrong_family ? 100 * c.datagrams : 65508);
    UdpTransmit t{.destination = dst, .contents = bytes};
    if (c.datagrams > 1) t.segment_size = 100;
    for (int i = 0; i < 2; ++i) {
      auto r = tx->state->send(t);
      ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(*r, c.datagrams) << c.name;
    }
    EXPECT_EQ(log.count(Level::kWarn, "sendmsg error: "), c.logged) << c.name;
  }
}

// A receive error the socket layer discards (here ECONNREFUSED from an ICMP port-unreachable)
// comes back every time its cause repeats: it is logged once and asks for a growing pause, so
// the driver does not spin on it; a datagram received starts over.
TEST(Faults, RepeatedReceiveErrorBacksOffAndLogsOnce) {
  testing::LogLines log;
  UdpSettings settings;
  settings.recv_error_backoff_min = 1ms;
  settings.recv_error_backoff_max = 4ms;
  auto s = testing::open_socket(Family::kV4, AppleDatapath::Fast, settings);
  ASSERT_TRUE(s);
  proto::SocketAddr closed;
  {
    auto gone = testing::bind_loopback(Family::kV4);
    ASSERT_TRUE(gone);
    closed = testing::local_addr(gone->get());
  }
  RawSockaddr raw = encode_socket_addr(closed, false);
  ASSERT_EQ(connect(s->fd.get(), raw.ptr(), raw.len), 0);

  std::vector<uint8_t> buf(1500), ping(10, 1);
  std::span<uint8_t> bufs[] = {buf};
  RecvInfo infos[1];
  const std::chrono::milliseconds expected[] = {0ms, 1ms, 2ms, 4ms, 4ms};
  for (auto want : expected) {
    ASSERT_TRUE(s->state->send(UdpTransmit{.destination = closed, .contents = ping}));
    ASSERT_TRUE(testing::wait_readable(s->fd.get()));
    auto r = s->state->recv(bufs, infos);
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().raw_os_error(), ECONNREFUSED) << r.error().to_string();
    EXPECT_EQ(recv_error_action(r.error()), RecvErrorAction::kDiscard);
    EXPECT_EQ(s->state->recv_error_backoff(), want);
  }
  EXPECT_EQ(log.count(Level::kWarn, "recvmsg error: "), 1u);

  // The peer comes up on that port: its datagram resets the pause.
  auto peer = testing::bind_loopback(Family::kV4);
  ASSERT_TRUE(peer);
  RawSockaddr self = encode_socket_addr(s->addr, false);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(closed.port());
  testing::OwnedFd replacement(socket(AF_INET, SOCK_DGRAM, 0));
  ASSERT_EQ(bind(replacement.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(sendto(replacement.get(), "x", 1, 0, self.ptr(), self.len), 1);
  auto got = testing::receive_datagrams(*s->state, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(s->state->recv_error_backoff(), 0ns);
}

TEST(Faults, ReceiveErrorsTheEndpointActsOnAreReturned) {
  for (int code : {EPERM, EACCES, ECONNRESET, EHOSTUNREACH, ENETUNREACH, ECONNABORTED, ENOTCONN,
                   ENETDOWN, EPIPE, ENOSYS, EOPNOTSUPP}) {
    EXPECT_EQ(recv_error_action(IoError::from_errno(code)), RecvErrorAction::kReturn) << code;
  }
  for (int code : {ENOBUFS, ENOMEM, ECONNREFUSED, EINVAL}) {
    EXPECT_EQ(recv_error_action(IoError::from_errno(code)), RecvErrorAction::kDiscard) << code;
  }
}

TEST(Faults, ZeroSegmentSizeIsRefusedAsAValue) {
  auto tx = testing::open_socket(Family::kV4, AppleDatapath::Fast);
  ASSERT_TRUE(tx);
  std::vector<uint8_t> bytes(100);
  auto r = tx->state->send(UdpTransmit{.destination = tx->addr, .contents = bytes, .segment_size = 0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().raw_os_error(), EINVAL);
}

TEST(Faults, AddressOfUnknownFamilyIsAnError) {
  sockaddr_storage ss{};
  ss.ss_family = AF_UNIX;
  auto r = decode_socket_addr(ss);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "expected AF_INET or AF_INET6, got 1");
}

}  // namespace
}  // namespace ferrule::udp
