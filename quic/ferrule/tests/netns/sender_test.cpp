// A sender whose socket has no room. On plain loopback the kernel frees a datagram's buffer
// space as it sends it, so the test holds datagrams back with a slow queueing discipline on
// the loopback device of a network namespace of its own.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>

#include <cstdlib>

#include "support/fixture.h"

namespace ferrule::test {
namespace {

class SenderNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test runs in its own process, so the namespace ends with it.
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot create a network namespace";
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    ASSERT_EQ(std::system("tc qdisc add dev lo root tbf rate 8mbit burst 2000 limit 1000000"), 0);
  }
};

TEST_F(SenderNetns, AFullSocketLeavesTheSendPendingAndWakesTheSenderWhenThereIsRoom) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncRuntimeAdapter rt(ex);
    for (const bool slow : {false, true}) {
      SCOPED_TRACE(slow ? "slow datapath" : "fast datapath");
      asio::ip::udp::socket rx(ex, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
      asio::ip::udp::socket s(ex, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
      int tiny = 1;  // the kernel raises it to its minimum: a couple of datagrams
      ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny);
      auto wrapped = rt.wrap_udp_socket_with_config(std::move(s), slow);
      CO_ASSERT_TRUE(wrapped.has_value());
      std::unique_ptr<UdpSender> sender = (*wrapped)->create_sender();

      auto notify = std::make_shared<vorn::async::Notify>();
      const Waker waker(notify);
      const std::vector<uint8_t> datagram(1200, 3);
      const ferrule::udp::UdpTransmit t{.destination = loopback(rx.local_endpoint().port()), .contents = datagram};
      bool pending = false;
      for (int i = 0; i < 1000 && !pending; ++i) {
        auto r = sender->poll_send(t, waker);
        if (!r) {
          pending = true;
        } else {
          CO_ASSERT_TRUE(r->has_value());
        }
      }
      CO_ASSERT_TRUE(pending);
      // The queue drains at its rate; the sender is woken and its socket takes the datagram.
      auto woken = co_await vorn::async::timeout(10s, notify->wait());
      CO_ASSERT_TRUE(woken.has_value());
      std::optional<vorn::Result<size_t, IoError>> sent;
      for (int i = 0; i < 100 && !sent; ++i) {
        sent = sender->poll_send(t, waker);
        if (!sent) co_await notify->wait();
      }
      CO_ASSERT_TRUE(sent.has_value() && sent->has_value());
      EXPECT_EQ(**sent, 1u);
    }
  }());
}

}  // namespace
}  // namespace ferrule::test
