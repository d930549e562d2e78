/*
 * Opens loopback UDP sockets for the datapath tests: bind_loopback creates and binds the
 * descriptor, open_socket passes it to UdpSocketState::create and records the address a loopback
 * peer should send to, and OwnedFd closes the descriptor when its Socket goes. wait_readable lets
 * a receiver block between empty reads.
 */
#include "support/loopback.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace ferrule::udp::testing {

// The self-check keeps self-assignment from closing the descriptor it is about to keep.
OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) close(fd_);
}

std::optional<OwnedFd> bind_loopback(Family family) {
  int domain = family == Family::kV4 ? AF_INET : AF_INET6;
  // Every early return below closes the socket through OwnedFd.
  OwnedFd fd(socket(domain, SOCK_DGRAM, 0));
  if (fd.get() < 0) return std::nullopt;
  if (family == Family::kV4) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) return std::nullopt;
    return fd;
  }
  // 1 for kV6, 0 for dual stack so that the socket also takes IPv4 traffic as mapped addresses.
  int v6only = family == Family::kV6 ? 1 : 0;
  if (setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) {
    return std::nullopt;
  }
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  // Dual stack binds the wildcard, since a socket bound to ::1 would not receive IPv4.
  sin6.sin6_addr = family == Family::kV6 ? in6addr_loopback : in6addr_any;
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&sin6), sizeof sin6) != 0) return std::nullopt;
  return fd;
}

proto::SocketAddr local_addr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    std::array<uint8_t, 4> ip;
    std::memcpy(ip.data(), &sin->sin_addr, 4);
    return proto::SocketAddr::v4(ip, ntohs(sin->sin_port));
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  std::array<uint8_t, 16> ip;
  std::memcpy(ip.data(), &sin6->sin6_addr, 16);
  // A wildcard :: is rewritten to ::1 by setting its last byte, giving peers a reachable address;
  // IPv4 addresses are returned as bound.
  if (IN6_IS_ADDR_UNSPECIFIED(&sin6->sin6_addr)) ip[15] = 1;
  return proto::SocketAddr::v6(ip, ntohs(sin6->sin6_port));
}

std::optional<Socket> open_socket(Family family, AppleDatapath datapath, UdpSettings settings) {
  auto fd = bind_loopback(family);
  if (!fd) return std::nullopt;
  auto state = UdpSocketState::create(fd->get(), datapath, settings);
  if (!state) return std::nullopt;
  proto::SocketAddr addr = local_addr(fd->get());
  return Socket{std::move(*fd), std::move(*state), addr};
}

bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  // poll returns 1 only when the descriptor is ready; a timeout (0) or an error (-1) both give
  // false.
  return poll(&p, 1, timeout_ms) == 1;
}

}  // namespace ferrule::udp::testing
