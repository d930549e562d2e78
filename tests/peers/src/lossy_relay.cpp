/*
 * Runs a UDP relay between one client and one server on its own thread, with loss, duplication,
 * fixed delay and random extra holding set separately for each direction. start() binds one socket
 * facing the client and one facing the server, reports the client-facing address and launches
 * run(). The destructor signals an eventfd to end the loop and joins the thread before closing the
 * sockets. run() polls the three descriptors and passes each datagram through the impairment of
 * its direction. Copies with no wait are sent at once; the rest wait in a time-ordered queue that
 * sets the poll timeout. A seeded generator makes the choices repeatable for a given datagram
 * sequence.
 */
#include "vorn/peers/lossy_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <queue>
#include <random>
#include <span>
#include <vector>

#include "socket_buffers.h"

namespace vorn::peers {

namespace {

using Clock = std::chrono::steady_clock;

// Returns nullopt when the text is not a dotted IPv4 address; IPv6 is not accepted.
std::optional<sockaddr_in> to_sockaddr(const RelayEndpoints::Address& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(a.port);
  if (::inet_pton(AF_INET, a.ip.c_str(), &sa.sin_addr) != 1) return std::nullopt;
  return sa;
}

// Returns -1 with errno set: EINVAL for a bad address, and the bind error survives the close.
int bound_socket(const RelayEndpoints::Address& at) {
  std::optional<sockaddr_in> sa = to_sockaddr(at);
  if (!sa) {
    errno = EINVAL;
    return -1;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Requests 8 MiB (8 << 20) buffers for the socket.
  deepen_socket_buffers(fd, 8 << 20);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

struct Held {
  Clock::time_point due;
  std::uint64_t order;  // ties keep arrival order
  bool to_server;
  std::vector<std::uint8_t> bytes;
  // Orders a min-heap through std::greater: earliest due first, and equal times by arrival order.
  bool operator>(const Held& o) const { return due != o.due ? due > o.due : order > o.order; }
};

}  // namespace

Result<std::unique_ptr<LossyRelay>, std::string> LossyRelay::start(RelayEndpoints endpoints,
                                                                   Impairment up, Impairment down,
                                                                   std::uint32_t seed) {
  std::unique_ptr<LossyRelay> relay(new LossyRelay());
  // The server address is checked before anything is bound; run() later dereferences its parse
  // without checking.
  if (!to_sockaddr(endpoints.server)) return err("relay: bad server address " + endpoints.server.ip);
  relay->client_fd_ = bound_socket(endpoints.listen);
  relay->server_fd_ = bound_socket(endpoints.source);
  relay->stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // On failure the relay is destroyed here, and with no thread started its destructor only closes
  // the descriptors that did open.
  if (relay->client_fd_ < 0 || relay->server_fd_ < 0 || relay->stop_fd_ < 0) {
    return err("relay sockets: " + std::string(std::strerror(errno)));
  }
  // Reads back the bound address, so a listen port of 0 reports the port the system chose.
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(relay->client_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
  relay->ip_ = text;
  relay->port_ = ntohs(sa.sin_port);
  // The thread gets a raw pointer; the destructor joins it before the relay's memory goes.
  relay->thread_ = std::thread(
      [r = relay.get(), server = endpoints.server, up, down, seed] { r->run(server, up, down, seed); });
  return relay;
}

LossyRelay::~LossyRelay() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  for (int fd : {client_fd_, server_fd_, stop_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void LossyRelay::run(RelayEndpoints::Address server_addr, Impairment up, Impairment down,
                     std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> coin(0, 1);
  std::priority_queue<Held, std::vector<Held>, std::greater<>> held;
  std::uint64_t order = 0;
  // Overwritten by every client datagram, so replies follow a client whose address changes.
  std::optional<sockaddr_in> client;  // learnt from the first datagram
  const sockaddr_in server = *to_sockaddr(server_addr);
  std::vector<std::uint8_t> buf(65536);

  auto send = [&](bool to_server, std::span<const std::uint8_t> bytes) {
    const int fd = to_server ? server_fd_ : client_fd_;
    const sockaddr_in& dst = to_server ? server : *client;
    // A full socket buffer loses the datagram, as a full queue on a real path would.
    (void)::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&dst), sizeof dst);
    // Counted as forwarded even when sendto fails.
    counters_.forwarded.fetch_add(1, std::memory_order_relaxed);
  };
  auto hold = [&](bool to_server, std::span<const std::uint8_t> bytes, Clock::duration wait) {
    held.push(Held{Clock::now() + wait, order++, to_server,
                   std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
  };
  auto pass = [&](bool to_server, std::span<const std::uint8_t> bytes) {
    const Impairment& imp = to_server ? up : down;
    // With loss 0.1, a draw below 0.1 drops about one datagram in ten before duplication or delay
    // is considered.
    if (imp.loss > 0 && coin(rng) < imp.loss) {
      counters_.dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // Each copy draws its own reorder chance and hold time, so duplicates can arrive apart and out
    // of order.
    const int copies = imp.duplicate > 0 && coin(rng) < imp.duplicate ? 2 : 1;
    if (copies == 2) counters_.duplicated.fetch_add(1, std::memory_order_relaxed);
    for (int i = 0; i < copies; ++i) {
      Clock::duration wait = imp.delay;
      if (imp.reorder > 0 && coin(rng) < imp.reorder) {
        // The hold bounds are taken as milliseconds; delay 20 ms with a hold of 5 to 50 ms waits
        // 25 to 70 ms.
        std::uniform_int_distribution<std::int64_t> extra(imp.hold_min.count(), imp.hold_max.count());
        wait += std::chrono::milliseconds(extra(rng));
        counters_.held.fetch_add(1, std::memory_order_relaxed);
      }
      // Copies with no wait skip the queue, so they can overtake earlier held datagrams.
      if (wait == Clock::duration::zero()) {
        send(to_server, bytes);
      } else {
        hold(to_server, bytes, wait);
      }
    }
  };

  for (;;) {
    int timeout_ms = -1;
    if (!held.empty()) {
      // Rounded up so poll does not wake before the head is due and spin; an overdue head gives 0.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(held.top().due - Clock::now());
      timeout_ms = static_cast<int>(std::max<std::int64_t>(wait.count(), 0));
    }
    pollfd fds[3] = {{stop_fd_, POLLIN, 0}, {client_fd_, POLLIN, 0}, {server_fd_, POLLIN, 0}};
    // Any poll error other than an interrupted call ends the relay.
    if (::poll(fds, 3, timeout_ms) < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    // From the client: remember where it is, pass towards the server.
    for (int i = 0; i < 64 && (fds[1].revents & POLLIN); ++i) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(client_fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) break;
      client = from;
      pass(true, std::span(buf.data(), static_cast<std::size_t>(n)));
    }
    for (int i = 0; i < 64 && (fds[2].revents & POLLIN); ++i) {
      const ssize_t n = ::recv(server_fd_, buf.data(), buf.size(), 0);
      if (n < 0) break;
      // Server datagrams are dropped until a client has been seen, since there is nowhere to send
      // them.
      if (client) pass(false, std::span(buf.data(), static_cast<std::size_t>(n)));
    }
    // Releases every held datagram whose time has come, in due and arrival order.
    while (!held.empty() && held.top().due <= Clock::now()) {
      Held h = held.top();
      held.pop();
      send(h.to_server, h.bytes);
    }
  }
}

}  // namespace vorn::peers
