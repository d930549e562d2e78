/*
 * Runs the relay its header describes. `start` binds two nonblocking loopback UDP sockets and an
 * eventfd, records the client-facing address, and launches `run` on a thread. `run` polls the stop
 * eventfd and both sockets, and passes each datagram through its direction's impairment: drop,
 * duplicate, or hold. Held datagrams wait in a min-heap by due time, and the earliest one sets the
 * poll timeout. The destructor signals the eventfd and joins the thread before closing any
 * descriptor the thread polls.
 */
#include "support/lossy_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace ferrule::test {

namespace {

using Clock = std::chrono::steady_clock;

// Copies exactly four address bytes, so only IPv4 addresses convert; the port goes into network
// byte order.
sockaddr_in to_sockaddr(const proto::SocketAddr& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(a.port());
  std::memcpy(&sa.sin_addr, a.ip().data(), 4);
  return sa;
}

proto::SocketAddr from_sockaddr(const sockaddr_in& sa) {
  std::array<uint8_t, 4> ip{};
  std::memcpy(ip.data(), &sa.sin_addr, 4);
  return proto::SocketAddr::v4(ip, ntohs(sa.sin_port));
}

// Port 0 lets the kernel pick a free port, which `start` reads back with getsockname. Any failure
// returns -1, and a socket whose bind failed is closed first.
int loopback_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa = to_sockaddr(proto::SocketAddr::v4({127, 0, 0, 1}, 0));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Held {
  Clock::time_point due;
  uint64_t order;  // ties keep arrival order
  bool to_server;
  std::vector<uint8_t> bytes;
  // With std::greater the heap's top is the earliest due datagram. Equal due times fall back to
  // arrival order, so orders 3 and 4 due together leave as 3, then 4.
  bool operator>(const Held& o) const { return due != o.due ? due > o.due : order > o.order; }
};

}  // namespace

vorn::Result<std::unique_ptr<LossyRelay>, std::string> LossyRelay::start(proto::SocketAddr server, Impairment up,
                                                                         Impairment down, uint32_t seed) {
  // Plain new because the constructor is private, out of make_unique's reach.
  std::unique_ptr<LossyRelay> relay(new LossyRelay());
  relay->client_fd_ = loopback_socket();
  relay->server_fd_ = loopback_socket();
  relay->stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (relay->client_fd_ < 0 || relay->server_fd_ < 0 || relay->stop_fd_ < 0) {
    return vorn::err("relay sockets: " + std::string(std::strerror(errno)));
  }
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(relay->client_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  relay->address_ = from_sockaddr(sa);
  // The thread keeps a raw pointer; it stays valid because the destructor joins before the members
  // go.
  relay->thread_ = std::thread([r = relay.get(), server, up, down, seed] { r->run(server, up, down, seed); });
  return relay;
}

LossyRelay::~LossyRelay() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  for (int fd : {client_fd_, server_fd_, stop_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void LossyRelay::run(proto::SocketAddr server_addr, Impairment up, Impairment down, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> coin(0, 1);
  std::priority_queue<Held, std::vector<Held>, std::greater<>> held;
  uint64_t order = 0;
  // Until a client has sent something, datagrams from the server are discarded.
  std::optional<sockaddr_in> client;  // learnt from the first datagram
  const sockaddr_in server = to_sockaddr(server_addr);
  std::vector<uint8_t> buf(65536);

  auto send = [&](bool to_server, std::span<const uint8_t> bytes) {
    const int fd = to_server ? server_fd_ : client_fd_;
    // `*client` is only reached for client-bound datagrams, which are only passed or held once
    // `client` is set.
    const sockaddr_in& dst = to_server ? server : *client;
    // A full socket buffer loses the datagram, as a full queue on a real path would.
    (void)::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&dst), sizeof dst);
    counters_.forwarded.fetch_add(1, std::memory_order_relaxed);
  };
  auto pass = [&](bool to_server, std::span<const uint8_t> bytes) {
    const Impairment& imp = to_server ? up : down;
    // Loss is drawn first, so a dropped datagram is never duplicated. With loss 0.1 and duplicate
    // 0.1, about 9% go out twice.
    if (coin(rng) < imp.loss) {
      counters_.dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const int copies = coin(rng) < imp.duplicate ? 2 : 1;
    if (copies == 2) counters_.duplicated.fetch_add(1, std::memory_order_relaxed);
    for (int i = 0; i < copies; ++i) {
      // Each copy decides on its own whether to be held, for a whole number of milliseconds drawn
      // uniformly from hold_min to hold_max inclusive.
      if (coin(rng) < imp.reorder) {
        std::uniform_int_distribution<int64_t> hold(imp.hold_min.count(), imp.hold_max.count());
        held.push(Held{Clock::now() + std::chrono::milliseconds(hold(rng)), order++, to_server,
                       std::vector<uint8_t>(bytes.begin(), bytes.end())});
        counters_.held.fetch_add(1, std::memory_order_relaxed);
      } else {
        send(to_server, bytes);
      }
    }
  };

  for (;;) {
    int timeout_ms = -1;
    if (!held.empty()) {
      // An overdue top gives timeout 0; with nothing held, poll waits until a socket or the stop
      // signal wakes it.
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(held.top().due - Clock::now());
      timeout_ms = static_cast<int>(std::max<int64_t>(wait.count(), 0));
    }
    pollfd fds[3] = {{stop_fd_, POLLIN, 0}, {client_fd_, POLLIN, 0}, {server_fd_, POLLIN, 0}};
    if (::poll(fds, 3, timeout_ms) < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    // From the client: remember where it is, pass towards the server.
    for (int i = 0; i < 64 && (fds[1].revents & POLLIN); ++i) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(client_fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) break;
      // Updated on every datagram, so server replies go to the latest sender.
      client = from;
      pass(true, std::span(buf.data(), static_cast<size_t>(n)));
    }
    for (int i = 0; i < 64 && (fds[2].revents & POLLIN); ++i) {
      const ssize_t n = ::recv(server_fd_, buf.data(), buf.size(), 0);
      if (n < 0) break;
      if (client) pass(false, std::span(buf.data(), static_cast<size_t>(n)));
    }
    while (!held.empty() && held.top().due <= Clock::now()) {
      Held h = held.top();
      held.pop();
      send(h.to_server, h.bytes);
    }
  }
}

}  // namespace ferrule::test
