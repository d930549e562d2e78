#include "ipc/connection_writer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vorn/async/task.h"
#include "vorn/async/testing/run.h"
#include "vorn/async/time.h"

namespace vorn::api {
namespace {

using namespace std::chrono_literals;

PbMessage ping_of(std::size_t id_bytes) {
  PbMessage m;
  m.set_type(LOCAL_PING);
  m.set_request_id(std::string(id_bytes, 'b'));
  return m;
}

std::string limit_for(std::chrono::milliseconds stall, std::size_t rate, const PbMessage& m) {
  const std::size_t frame = m.ByteSizeLong() + 4;
  return std::to_string((stall + std::chrono::milliseconds(frame * 1000 / rate)).count()) + "ms";
}

// A frame far larger than the socket's buffers, to a peer that never reads: the write fails
// once the frame's time is out, and every later write fails at once.
TEST(ConnectionWriter, AFrameNotTakenInTimeFailsAndClosesTheConnection) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
  constexpr std::size_t kRate = 64 << 20;
  const PbMessage big = ping_of(4 << 20);
  auto [first, second] = async::testing::run(
      [](int fd, PbMessage big) -> asio::awaitable<std::pair<Result<void, std::string>, Result<void, std::string>>> {
        ConnectionWriter writer(UnixSocket(co_await asio::this_coro::executor, asio::local::stream_protocol(), fd),
                                200ms, kRate);
        auto a = co_await writer.write(std::move(big));
        auto b = co_await writer.write(PbMessage());
        co_return std::make_pair(std::move(a), std::move(b));
      }(fds[0], big));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "not taken within " + limit_for(200ms, kRate, big));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "connection closed: a frame was not taken in time");
  char byte = 0;
  ssize_t n = 0;
  while ((n = ::recv(fds[1], &byte, 1, MSG_DONTWAIT)) > 0) {
  }
  EXPECT_EQ(n, 0) << "the peer sees the end of the stream after what was written";
  ::close(fds[1]);
}

// A peer that keeps taking a little, slower than the rate floor: the frame has its time and
// no more, however steadily it goes on; a peer that reads at once gets the same frame whole.
TEST(ConnectionWriter, AFrameTakenSlowerThanTheFloorFailsThoughItProgresses) {
  constexpr std::size_t kRate = 1 << 20;
  const PbMessage big = ping_of(2 << 20);
  const std::size_t frame = big.ByteSizeLong() + 4;
  for (const bool slow : {true, false}) {
    SCOPED_TRACE(slow ? "slow reader" : "reader");
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    // 80 KiB a second, or everything as it comes; until the stream ends.
    std::size_t got = 0;
    std::thread reader([&, peer = fds[1]] {
      std::vector<char> buf(slow ? 8 << 10 : 1 << 20);
      for (;;) {
        pollfd p{peer, POLLIN, 0};
        ::poll(&p, 1, -1);
        const ssize_t n = ::recv(peer, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) break;
        if (n > 0) got += static_cast<std::size_t>(n);
        if (slow) std::this_thread::sleep_for(100ms);
      }
      ::close(peer);
    });
    auto written = async::testing::run([](int fd, PbMessage big) -> asio::awaitable<Result<void, std::string>> {
      ConnectionWriter writer(UnixSocket(co_await asio::this_coro::executor, asio::local::stream_protocol(), fd),
                              200ms, kRate);
      co_return co_await writer.write(std::move(big));
    }(fds[0], big));
    reader.join();
    if (slow) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), "not taken within " + limit_for(200ms, kRate, big));
      EXPECT_GT(got, 0u) << "the write made progress";
      EXPECT_LT(got, frame);
    } else {
      EXPECT_TRUE(written) << written.error();
      EXPECT_EQ(got, frame);
    }
  }
}

asio::awaitable<Result<void, std::string>> write_to(std::shared_ptr<ConnectionWriter> writer, PbMessage message) {
  co_return co_await writer->write(std::move(message));
}

// A UI that goes away while a large reply is on its way: that write fails, and so does every
// later one, at once, not after the stall limit (a failed send leaves nothing that would
// wake the next one).
TEST(ConnectionWriter, AWriteThatFailsClosesTheConnectionForTheWritesBehindIt) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
  async::testing::run([](int fd, int peer) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto writer = std::make_shared<ConnectionWriter>(UnixSocket(ex, asio::local::stream_protocol(), fd), 60s, 1 << 20);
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
