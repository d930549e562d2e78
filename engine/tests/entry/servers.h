// Loopback counterparts for the entry tests, each on threads of its own with blocking
// sockets, so that they are independent of the engine's runtime: an HTTP origin that records
// what reached it, an echo server, and the small client calls the tests make (raw sockets and
// the curl and ncat commands).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch_files.h"

namespace brimlet::testing {

inline std::string random_body(std::size_t n, std::uint32_t seed = 11) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// Runs a shell command; its exit status.
inline int run_command(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A listening socket on 127.0.0.1 (or ::1) and a free port; -1 when it cannot be had.
inline int listen_loopback(std::uint16_t* port, bool v6 = false) {
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_addr = in6addr_loopback;
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *sa;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

// A blocking client connection to 127.0.0.1:port with a receive timeout, so that a test
// that goes wrong fails instead of hanging.
inline int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the peer ends the stream (or resets it, or the receive timeout passes);
// `how` says which: "eof", "reset" or "timeout".
inline std::string read_to_end(int fd, std::string* how = nullptr) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (how) *how = n == 0 ? "eof" : errno == ECONNRESET ? "reset" : "timeout";
    return out;
  }
}

// Exactly n bytes, or fewer when the stream ends first.
inline std::string read_n(int fd, std::size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// Serves connections on 127.0.0.1, one thread per connection, until destroyed.
class LoopbackServer {
 public:
  using Handler = std::function<void(int fd)>;

  explicit LoopbackServer(Handler handler, bool v6 = false) : handler_(std::move(handler)) {
    listen_fd_ = listen_loopback(&port_, v6);
    if (listen_fd_ >= 0) accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackServer() {
    if (listen_fd_ < 0) return;
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    accept_thread_.join();
    ::close(listen_fd_);
    std::lock_guard lock(mutex_);
    for (std::thread& t : workers_) t.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t connections() const { return connections_; }
  // False when its address could not be had (no IPv6 loopback on the machine).
  bool listening() const { return listen_fd_ >= 0; }

 private:
  void accept_loop() {
    while (!stop_) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stop_) return;
        continue;
      }
      ++connections_;
      timeval tv{30, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, fd] {
        handler_(fd);
        ::close(fd);
      });
    }
  }

  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  std::thread accept_thread_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

// Echoes every byte until the client ends its side, then closes.
class EchoServer {
 public:
  EchoServer()
      : server_([](int fd) {
          char buf[16384];
          for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            if (!send_all(fd, std::string(buf, static_cast<std::size_t>(n)))) return;
          }
        }) {}
  std::uint16_t port() const { return server_.port(); }

 private:
  LoopbackServer server_;
};

// An HTTP/1.1 origin on 127.0.0.1 (or ::1): reads one request (head, then a Content-Length
// or chunked body), records its bytes, answers with `body` (or, for a request with a body,
// with that body decoded), ends its side and waits for the client's end before closing.
class HttpOrigin {
 public:
  explicit HttpOrigin(std::string body, bool v6 = false)
      : body_(std::move(body)), server_([this](int fd) { serve(fd); }, v6) {}

  std::uint16_t port() const { return server_.port(); }
  bool listening() const { return server_.listening(); }
  std::size_t connections() const { return server_.connections(); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Waits until `n` requests were recorded.
  bool wait_requests(std::size_t n) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return requests_.size() >= n; });
  }

  // The head and the decoded body of a request.
  static std::pair<std::string, std::string> split(const std::string& request) {
    std::size_t end = request.find("\r\n\r\n");
    if (end == std::string::npos) return {request, ""};
    std::string head = request.substr(0, end + 4);
    std::string rest = request.substr(end + 4);
    if (head.find("Transfer-Encoding: chunked") == std::string::npos) return {head, rest};
    std::string body;
    std::size_t at = 0;
    for (;;) {
      std::size_t lf = rest.find("\r\n", at);
      if (lf == std::string::npos) break;
      std::size_t size = std::stoul(rest.substr(at, lf - at), nullptr, 16);
      if (size == 0) break;
      body += rest.substr(lf + 2, size);
      at = lf + 2 + size + 2;
    }
    return {head, body};
  }

 private:
  void serve(int fd) {
    std::string got;
    char buf[16384];
    auto complete = [&] {
      std::size_t end = got.find("\r\n\r\n");
      if (end == std::string::npos) return false;
      std::string head = got.substr(0, end + 4);
      if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
        return got.find("\r\n0\r\n\r\n", end) != std::string::npos;
      }
      std::size_t cl = head.find("Content-Length: ");
      std::size_t want = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
      return got.size() >= end + 4 + want;
    };
    while (!complete()) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(got);
    }
    cv_.notify_all();
    std::string answer = split(got).second;
    if (answer.empty()) answer = body_;
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.size()) +
                     "\r\nConnection: close\r\n\r\n" + answer);
    ::shutdown(fd, SHUT_WR);
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }

  std::string body_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> requests_;
  LoopbackServer server_;
};

}  // namespace brimlet::testing
