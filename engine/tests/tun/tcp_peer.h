// The application's side of one TCP connection, spoken in crafted packets: it sends through
// a packet sink and reads what the stack emits from a packet source.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <algorithm>
#include <functional>
#include <utility>
#include <string>

#include "tun/packets.h"
#include "vorn/async/channel.h"
#include "vorn/async/time.h"

namespace brimlet::testing {

// Where the peer's packets go and where the stack's come from.
struct PacketPipe {
  std::function<void(const ByteVec&)> send;
  // The next packet the stack emitted, or nothing within the time limit.
  std::function<asio::awaitable<std::optional<ByteVec>>(std::chrono::milliseconds)> recv;
};

class TcpPeer {
 public:
  TcpPeer(PacketPipe pipe, asio::ip::tcp::endpoint self, asio::ip::tcp::endpoint remote)
      : pipe_(std::move(pipe)), self_(std::move(self)), remote_(std::move(remote)) {}

  const asio::ip::tcp::endpoint& self() const { return self_; }

  // The three-way handshake; false when no SYN-ACK comes.
  asio::awaitable<bool> connect(std::uint16_t window = 65535) {
    window_ = window;
    send_segment(kSyn, {}, syn_options(), iss_);
    snd_nxt_ = iss_ + 1;
    snd_una_ = snd_nxt_;
    auto synack = co_await next([](const Parsed& p) { return p.has(kSyn | kAck); });
    if (!synack) co_return false;
    syn_ack = *synack;
    rcv_nxt_ = synack->seq + 1;
    peer_scale_ = synack->wscale.value_or(0);
    peer_window_ = static_cast<std::uint16_t>(synack->window >> peer_scale_);  // unscaled in a SYN
    send_segment(kAck, {});
    co_return true;
  }

  // Sends at once, whatever the stack's window (small amounts, or to overrun it on purpose).
  void send(std::string_view data) { send_now(to_bytes(data)); }
  void send_now(const ByteVec& data, std::size_t mss = 1400) {
    for (std::size_t at = 0; at < data.size(); at += mss) {
      ByteVec chunk(data.begin() + static_cast<std::ptrdiff_t>(at),
                  data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + mss)));
      send_segment(kAck | kPsh, chunk);
      snd_nxt_ += static_cast<std::uint32_t>(chunk.size());
    }
  }
  // Sends within the window the stack announces, waiting for it to open; what the stack sends
  // meanwhile is kept in `received`. False when the window stayed shut for `idle`.
  asio::awaitable<bool> send_windowed(const ByteVec& data, std::size_t mss = 1400,
                                      std::chrono::milliseconds idle = std::chrono::seconds(10)) {
    std::size_t at = 0;
    while (at < data.size()) {
      std::size_t open = (std::size_t{peer_window_} << peer_scale_);
      std::size_t in_flight = snd_nxt_ - snd_una_;
      std::size_t n = std::min({mss, data.size() - at, open > in_flight ? open - in_flight : 0});
      if (n == 0) {
        auto seg = co_await next([](const Parsed& p) { return p.has(kAck); }, idle);
        if (!seg) co_return false;
        absorb(*seg, received);
        continue;
      }
      send_segment(kAck | kPsh, ByteVec(data.begin() + static_cast<std::ptrdiff_t>(at),
                                      data.begin() + static_cast<std::ptrdiff_t>(at + n)));
      snd_nxt_ += static_cast<std::uint32_t>(n);
      at += n;
    }
    co_return true;
  }
  void fin() {
    send_segment(kAck | kFin, {});
    snd_nxt_ += 1;
  }
  void rst() { send_segment(kRst | kAck, {}); }
  // A bare acknowledgement of everything received, announcing `window`.
  void ack(std::uint16_t window) {
    window_ = window;
    send_segment(kAck, {});
  }

  // Reads in-order data, acknowledging it, until `n` bytes came, a FIN or a RST came, or
  // nothing arrived for `idle`.
  asio::awaitable<std::string> receive(std::size_t n,
                                       std::chrono::milliseconds idle = std::chrono::seconds(10)) {
    std::string got = std::exchange(received, {});
    while (got.size() < n && !fin_received && !reset_received) {
      auto seg = co_await next([](const Parsed&) { return true; }, idle);
      if (!seg) break;
      absorb(*seg, got);
    }
    co_return got;
  }

  // Waits for the stack's FIN (taking data before it); true when it came.
  asio::awaitable<bool> wait_fin(std::string* data = nullptr,
                                 std::chrono::milliseconds idle = std::chrono::seconds(10)) {
    std::string got;
    while (!fin_received && !reset_received) {
      auto seg = co_await next([](const Parsed&) { return true; }, idle);
      if (!seg) break;
      absorb(*seg, got);
    }
    if (data) *data += got;
    co_return fin_received;
  }

  // The next segment of this connection that satisfies `want` (others of this connection are
  // absorbed on the way: their data is kept, a FIN or RST noted).
  asio::awaitable<std::optional<Parsed>> next(std::function<bool(const Parsed&)> want,
                                              std::chrono::milliseconds idle = std::chrono::seconds(10)) {
    for (;;) {
      auto raw = co_await pipe_.recv(idle);
      if (!raw) co_return std::nullopt;
      Parsed p = parse(*raw);
      if (!p.valid || p.proto != kProtoTcp || p.tcp_src() != remote_ || p.tcp_dst() != self_) {
        continue;
      }
      last = p;
      if (p.has(kRst)) reset_received = true;
      if (p.has(kAck) && static_cast<std::int32_t>(p.ack - snd_una_) >= 0) {
        snd_una_ = p.ack;
        peer_window_ = static_cast<std::uint16_t>(p.window);
      }
      if (want(p)) co_return p;
    }
  }

  Parsed syn_ack;
  Parsed last;
  bool fin_received = false;
  bool reset_received = false;
  std::string received;  // data that came while sending, for the next receive()

 private:
  void absorb(const Parsed& p, std::string& got) {
    if (p.has(kRst)) {
      reset_received = true;
      return;
    }
    bool ack_needed = false;
    if (!p.payload.empty()) {
      if (p.seq == rcv_nxt_) {
        got.append(p.payload.begin(), p.payload.end());
        rcv_nxt_ += static_cast<std::uint32_t>(p.payload.size());
      }
      ack_needed = true;  // a duplicate acknowledgement for anything out of order
    }
    if (p.has(kFin) && p.seq + static_cast<std::uint32_t>(p.payload.size()) == rcv_nxt_) {
      rcv_nxt_ += 1;
      fin_received = true;
      ack_needed = true;
    }
    if (ack_needed) send_segment(kAck, {});
  }

  void send_segment(std::uint8_t flags, ByteVec payload, ByteVec options = {},
                    std::optional<std::uint32_t> seq = std::nullopt) {
    TcpSegmentSpec s;
    s.src = self_;
    s.dst = remote_;
    s.seq = seq.value_or(snd_nxt_);
    s.ack = (flags & kAck) ? rcv_nxt_ : 0;
    s.flags = flags;
    s.window = window_;
    s.options = std::move(options);
    s.payload = std::move(payload);
    pipe_.send(tcp_packet(s));
  }

  PacketPipe pipe_;
  asio::ip::tcp::endpoint self_;
  asio::ip::tcp::endpoint remote_;
  std::uint32_t iss_ = 1000;
  std::uint32_t snd_nxt_ = 0;
  std::uint32_t rcv_nxt_ = 0;
  std::uint16_t window_ = 65535;
  std::uint8_t peer_scale_ = 0;
  std::uint32_t snd_una_ = 0;
  std::uint16_t peer_window_ = 0;
};

}  // namespace brimlet::testing
