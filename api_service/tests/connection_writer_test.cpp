#include "ipc/connection_writer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <memory>
#include <string>

#include "vorn/async/task.h"
#include "vorn/async/testing/run.h"
#include "vorn/async/time.h"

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

asio::awaitable<Result<void, std::string>> write_to(std::shared_ptr<ConnectionWriter> writer, PbMessage message) {
  co_return co_await writer->write(message);
}

// A UI that goes away while a large reply is on its way: that write fails, and so does every
// later one, at once, not after the stall limit (a failed send leaves nothing that would
// wake the next one).
TEST(ConnectionWriter, AWriteThatFailsClosesTheConnectionForTheWritesBehindIt) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
  async::testing::run([](int fd, int peer) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto writer = std::make_shared<ConnectionWriter>(UnixSocket(ex, asio::local::stream_protocol(), fd), 60s);
    PbMessage big;
    big.set_type(LOCAL_PING);
    big.set_request_id(std::string(4 << 20, 'b'));
    auto pending = async::spawn(ex, write_to(writer, std::move(big)));
    // The peer takes the first bytes, so the write is under way, and then leaves.
    char byte = 0;
    while (::recv(peer, &byte, 1, MSG_DONTWAIT) != 1) co_await async::sleep(1ms);
    ::close(peer);
    auto first = co_await async::timeout(30s, pending.join());
    CO_ASSERT_TRUE(first && *first);
    EXPECT_FALSE(**first);
    auto next = co_await async::timeout(30s, writer->write(PbMessage()));
    if (!next) {
      ADD_FAILURE() << "waited 30 s for the write after the failed one";
      co_return;
    }
    CO_ASSERT_FALSE(*next);
    EXPECT_EQ(next->error().rfind("connection closed: ", 0), 0u) << next->error();
  }(fds[0], fds[1]));
}

}  // namespace
}  // namespace vorn::api
