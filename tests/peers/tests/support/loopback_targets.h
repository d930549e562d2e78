// Destinations for the node's relays: a TCP echo server and a UDP echo socket on loopback,
// each on a thread of its own, counting what they received.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace vorn::peers::testing {

class TcpEcho {
 public:
  // With echo off it only counts (a sink that never answers).
  explicit TcpEcho(bool echo = true);
  ~TcpEcho();
  std::uint16_t port() const { return port_; }
  std::uint64_t received() const { return received_; }
  bool saw_eof() const { return eof_; }

 private:
  void run();
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  bool echo_;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<bool> eof_{false};
  std::thread thread_;
};

class UdpEcho {
 public:
  UdpEcho();
  ~UdpEcho();
  std::uint16_t port() const { return port_; }
  std::uint64_t datagrams() const { return datagrams_; }

 private:
  void run();
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> datagrams_{0};
  std::thread thread_;
};

}  // namespace vorn::peers::testing
