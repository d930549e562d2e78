#include "ipc/frame_io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <string>
#include <thread>
#include <vector>

#include "vorn/async/testing/run.h"

namespace vorn::api {
namespace {

// A LOCAL_PING whose request id fills the body to `size` bytes: two bytes of type, the id's
// tag, its length prefix of `k` bytes and the id.
std::string body_of_size(std::size_t size) {
  for (std::size_t k = 1; k <= 4; ++k) {
    PbMessage m;
    m.set_type(LOCAL_PING);
    m.set_request_id(std::string(size - 3 - k, 'r'));
    std::string body = m.SerializeAsString();
    if (body.size() == size) return body;
  }
  return {};
}

// Bodies around the sizes at which the reading buffer grows, each arriving in small pieces
// from another thread, are read whole.
TEST(FrameIo, BodiesArrivingPieceByPieceAreReadWhole) {
  const std::size_t sizes[] = {5, 65'535, 65'536, 65'537, 131'073, 1'048'579};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string body = body_of_size(size);
    ASSERT_EQ(body.size(), size);
    std::string frame = {static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                         static_cast<char>(size)};
    frame += body;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::thread writer([fd = fds[1], &frame] {
      for (std::size_t at = 0; at < frame.size();) {
        const ssize_t n = ::write(fd, frame.data() + at, std::min<std::size_t>(frame.size() - at, 4093));
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
    });
    auto got = async::testing::run([](int fd) -> asio::awaitable<Result<PbMessage, ReadFailure>> {
      UnixSocket socket(co_await asio::this_coro::executor, asio::local::stream_protocol(), fd);
      co_return co_await read_pb_message(socket);
    }(fds[0]));
    writer.join();
    ::close(fds[1]);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->SerializeAsString(), body);
  }
}

}  // namespace
}  // namespace vorn::api
