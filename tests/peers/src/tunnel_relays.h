// The two kinds of tunnel stream a node serves: a TCP request relayed to its target and a
// UDP request bridged to a UDP socket. Both live on the server's loop thread and talk to the
// QUIC stream through its QuicConnection.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "quic_endpoint.h"

namespace vorn::peers {

// Byte counts for the node's records.
struct RelayCounters {
  std::function<void(std::uint64_t up, std::uint64_t down, std::uint64_t dgrams_up,
                     std::uint64_t dgrams_down, bool connected)>
      update;
};

class Relay {
 public:
  virtual ~Relay() = default;
  // Bytes of the stream after the request header.
  virtual void from_client(std::span<const std::uint8_t> data, bool fin) = 0;
  // The QUIC side has room again.
  virtual void resume() {}
};

class TcpRelay : public Relay {
 public:
  TcpRelay(QuicConnection& conn, std::int64_t stream, const sockaddr_storage& target,
           RelayCounters counters);
  ~TcpRelay() override;
  void from_client(std::span<const std::uint8_t> data, bool fin) override;
  void resume() override;

 private:
  void on_ready(short revents);
  void update_watch();
  void fail();

  QuicConnection& conn_;
  std::int64_t stream_;
  RelayCounters counters_;
  int fd_ = -1;
  bool connected_ = false;
  bool client_fin_ = false;
  bool shut_wr_ = false;
  bool target_eof_ = false;
  bool paused_ = false;
  std::string to_target_;
  std::uint64_t up_ = 0;
  std::uint64_t down_ = 0;
};

class UdpBridge : public Relay {
 public:
  UdpBridge(QuicConnection& conn, std::int64_t stream, const sockaddr_storage& target,
            RelayCounters counters);
  ~UdpBridge() override;
  void from_client(std::span<const std::uint8_t> data, bool fin) override;

 private:
  void on_readable();
  void report();

  QuicConnection& conn_;
  std::int64_t stream_;
  RelayCounters counters_;
  int fd_ = -1;
  bool done_ = false;
  std::string pending_;
  std::uint64_t up_ = 0, down_ = 0, dgrams_up_ = 0, dgrams_down_ = 0;
};

}  // namespace vorn::peers
