#include "support/loopback_targets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace vorn::peers::testing {
namespace {

// Binding to port 0 lets the kernel pick a free port, and getsockname then reads the chosen port
// back into *port in host order.
int bind_loopback(int type, std::uint16_t* port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// The byte written to wake[1] makes the thread's poll return on wake[0], so its loop breaks. The
// join must come before the pipe is closed, because the thread still polls wake[0].
void stop_thread(int wake[2], std::thread& t) {
  char c = 0;
  (void)!::write(wake[1], &c, 1);
  if (t.joinable()) t.join();
  ::close(wake[0]);
  ::close(wake[1]);
}

}  // namespace

TcpEcho::TcpEcho(bool echo) : echo_(echo) {
  listen_fd_ = bind_loopback(SOCK_STREAM, &port_);
  ::listen(listen_fd_, 16);
  (void)!pipe(wake_);
  thread_ = std::thread([this] { run(); });
}

TcpEcho::~TcpEcho() {
  stop_thread(wake_, thread_);
  ::close(listen_fd_);
}

void TcpEcho::run() {
  std::vector<int> clients;
  for (;;) {
    // The poll set is rebuilt on every pass because clients come and go: index 0 is the wake pipe,
    // index 1 is the listener, and index 2 onward are the clients.
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (int c : clients) fds.push_back({c, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) break;
    if (fds[1].revents) clients.push_back(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      char buf[65536];
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      // End of stream and receive errors are handled alike: eof_ is set and the client is dropped
      // from the list.
      if (n <= 0) {
        eof_ = true;
        ::shutdown(fds[i].fd, SHUT_WR);  // answer a half-close with ours
        ::close(fds[i].fd);
        clients.erase(std::find(clients.begin(), clients.end(), fds[i].fd));
        continue;
      }
      received_ += static_cast<std::uint64_t>(n);
      if (echo_) ::send(fds[i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
    }
  }
  for (int c : clients) ::close(c);
}

UdpEcho::UdpEcho() {
  fd_ = bind_loopback(SOCK_DGRAM, &port_);
  (void)!pipe(wake_);
  thread_ = std::thread([this] { run(); });
}

UdpEcho::~UdpEcho() {
  stop_thread(wake_, thread_);
  ::close(fd_);
}

void UdpEcho::run() {
  for (;;) {
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents) break;
    char buf[65536];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    ++datagrams_;
    ::sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

}  // namespace vorn::peers::testing
