#include "ipc/connection_writer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <string>

#include "vorn/async/testing/run.h"

namespace vorn::api {
namespace {

using namespace std::chrono_literals;

// A frame far larger than the socket's buffers, to a peer that never reads: the write stops
// making progress, fails after the stall limit, and every later write fails at once.
TEST(ConnectionWriter, WriteWithoutProgressFailsAndClosesTheConnection) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
  auto [first, second] = async::testing::run(
      [](int fd) -> asio::awaitable<std::pair<Result<void, std::string>, Result<void, std::string>>> {
        ConnectionWriter writer(UnixSocket(co_await asio::this_coro::executor, asio::local::stream_protocol(), fd),
                                200ms);
        PbMessage big;
        big.set_type(LOCAL_PING);
        big.set_request_id(std::string(4 << 20, 'b'));
        auto a = co_await writer.write(big);
        auto b = co_await writer.write(PbMessage());
        co_return std::make_pair(std::move(a), std::move(b));
      }(fds[0]));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "no progress for 200ms");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "connection closed: writes stalled");
  char byte = 0;
  ssize_t n = 0;
  while ((n = ::recv(fds[1], &byte, 1, MSG_DONTWAIT)) > 0) {
  }
  EXPECT_EQ(n, 0) << "the peer sees the end of the stream after what was written";
  ::close(fds[1]);
}

}  // namespace
}  // namespace vorn::api
