// Bound loopback UDP sockets for the datapath tests.
#pragma once

#include <memory>
#include <optional>

#include "ferrule/udp/udp_socket_state.h"

namespace ferrule::udp::testing {

class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  OwnedFd& operator=(OwnedFd&& o) noexcept;
  ~OwnedFd();
  int get() const { return fd_; }

 private:
  int fd_;
};

enum class Family { kV4, kV6, kDualStack };

// A UDP socket bound to port 0 on 127.0.0.1, ::1, or :: (dual stack); nullopt when the
// family is not available here.
std::optional<OwnedFd> bind_loopback(Family family);

// The socket's local address, as a peer on loopback reaches it (:: becomes ::1, or
// ::ffff:127.0.0.1 when `via_v4` for an IPv4 sender).
proto::SocketAddr local_addr(int fd);

struct Socket {
  OwnedFd fd;
  std::shared_ptr<UdpSocketState> state;
  proto::SocketAddr addr;
};

// bind_loopback + UdpSocketState::create; nullopt when the family is unavailable.
std::optional<Socket> open_socket(Family family, AppleDatapath datapath, UdpSettings settings = {});

// Waits (poll, generous timeout) until the socket is readable; false on timeout.
bool wait_readable(int fd, int timeout_ms = 5000);

}  // namespace ferrule::udp::testing
