// The socket marker stands as the engine's socket protector and as the QUIC layer's socket
// hook without an adapter, and both see its errors in their own terms.
#include "vorn/network_extension/socket_marker.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "brimlet/proxy/direct_socket.h"
#include "ferrule/endpoint.h"
#include "vorn/unique_fd.h"

namespace vorn::ne {
namespace {

std::uint32_t mark_of(int fd) {
  std::uint32_t mark = 0;
  socklen_t len = sizeof mark;
  EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &len), 0);
  return mark;
}

TEST(SocketMarker, ServesAsTheEngineProtectorAndTheQuicHook) {
  const SocketMarker marker(0x766e);
  brimlet::set_socket_protector(marker);
  ferrule::SocketHook hook = marker;

  UniqueFd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  UniqueFd udp(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto engine = brimlet::protect_socket(tcp.get());
  auto quic = hook(udp.get());
  if (::geteuid() == 0) {
    ASSERT_TRUE(engine) << engine.error().message();
    ASSERT_TRUE(quic) << quic.error().to_string();
    EXPECT_EQ(mark_of(tcp.get()), 0x766eu);
    EXPECT_EQ(mark_of(udp.get()), 0x766eu);
  } else {
    // Marking needs CAP_NET_ADMIN: without it both fail, each with the system's error.
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().code().value(), EPERM);
    ASSERT_FALSE(quic);
    EXPECT_EQ(quic.error().raw_os_error(), EPERM);
  }

  auto bad_engine = brimlet::protect_socket(-1);
  ASSERT_FALSE(bad_engine);
  EXPECT_EQ(bad_engine.error().code().value(), EBADF);
  auto bad_quic = hook(-1);
  ASSERT_FALSE(bad_quic);
  EXPECT_EQ(bad_quic.error().raw_os_error(), EBADF);
  brimlet::set_socket_protector({});
}

}  // namespace
}  // namespace vorn::ne
