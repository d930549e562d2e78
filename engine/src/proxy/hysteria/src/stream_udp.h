// UDP over the tunnel: one association is one QUIC stream that starts with the UDP request
// header; then every datagram travels as a 2-byte big-endian length and its bytes, both ways.
// An association to a DNS service is one-shot: after the first answer both halves close.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brimlet/proxy/mod.h"
#include "brimlet/session.h"
#include "ferrule/recv_stream.h"
#include "ferrule/send_stream.h"

namespace brimlet::hysteria {

// The largest datagram the 2-byte length can carry.
inline constexpr std::size_t kMaxTunnelDatagram = 65'535;

namespace datagram {

// The 29 public resolver addresses (IPv4; an IPv6 address never matches).
bool is_well_known_dns(const asio::ip::address& ip);
// `domain` is one of `hosts` or a subdomain of one.
bool is_well_known_dns_domain(std::string_view domain, const std::vector<std::string>& hosts);

}  // namespace datagram

// The send stream as both halves share it: a half takes it out to write (never holding the
// lock across the write) and puts it back; once taken for good (closed), it stays so.
class TrafficUdpSendStream {
 public:
  explicit TrafficUdpSendStream(ferrule::SendStream s) : stream_(std::move(s)) {}

  // The stream for one write; nothing once closed.
  std::optional<ferrule::SendStream> take_for_write();
  // Back after a write; finished instead when the slot was closed meanwhile.
  void put_back(ferrule::SendStream s);
  // Closes the slot for good; the stream when it was in the slot (to be finished).
  std::optional<ferrule::SendStream> take_for_close(bool* was_open);

 private:
  std::mutex mutex_;
  std::optional<ferrule::SendStream> stream_;
  bool closed_ = false;
};

class StreamUdp final : public OutboundDatagram {
 public:
  StreamUdp(ferrule::SendStream send, ferrule::RecvStream recv, SocksAddr destination, bool one_shot)
      : send_(std::move(send)), recv_(std::move(recv)), destination_(std::move(destination)),
        one_shot_(one_shot) {}

  DatagramHalves split() override;

 private:
  std::optional<ferrule::SendStream> send_;
  std::optional<ferrule::RecvStream> recv_;
  SocksAddr destination_;
  bool one_shot_;
};

class StreamRecvHalf final : public OutboundDatagramRecvHalf {
 public:
  StreamRecvHalf(ferrule::RecvStream recv, SocksAddr destination, bool one_shot,
                 std::shared_ptr<TrafficUdpSendStream> send)
      : recv_(std::move(recv)), destination_(std::move(destination)), one_shot_(one_shot),
        send_(std::move(send)) {}

  // One datagram, cut to the buffer (the rest of it is read and dropped); reported as coming
  // from the association's destination.
  asio::awaitable<IoResult<Received>> recv_from(MutableBytes buf) override;

 private:
  ferrule::RecvStream recv_;
  SocksAddr destination_;
  bool one_shot_;
  bool closed_ = false;
  std::shared_ptr<TrafficUdpSendStream> send_;
};

class StreamSendHalf final : public OutboundDatagramSendHalf {
 public:
  explicit StreamSendHalf(std::shared_ptr<TrafficUdpSendStream> send) : send_(std::move(send)) {}

  // The target is ignored: the stream goes to the association's destination. A datagram over
  // 65,535 bytes is refused (invalid input) and nothing is written.
  asio::awaitable<IoResult<std::size_t>> send_to(Bytes data, const SocksAddr& target) override;
  asio::awaitable<IoResult<void>> close() override;

 private:
  std::shared_ptr<TrafficUdpSendStream> send_;
};

}  // namespace brimlet::hysteria
