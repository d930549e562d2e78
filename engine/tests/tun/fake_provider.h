// The packet-tunnel provider's side of the packet bridge, in process: packets the test queues
// are handed out by the read callback (0 when there is none, as the provider answers once it
// stops), and packets the engine writes land in a channel the test reads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include "brimlet/packet_io.h"
#include "tun/tcp_peer.h"
#include "vorn/async/time.h"
#include "vorn/async/unbounded_channel.h"

namespace brimlet::testing {

class FakeProvider {
 public:
  FakeProvider() {
    auto [tx, rx] = vorn::async::unbounded_channel<ByteVec>();
    written_tx_ = std::move(tx);
    written_ = std::move(rx);
  }

  PacketCallbacks callbacks() {
    return PacketCallbacks{&FakeProvider::read, this, &FakeProvider::write, this, &FakeProvider::flush};
  }

  // A packet for the engine's next read.
  void push(ByteVec packet) {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(packet));
  }

  // The next packet the engine wrote, or nothing within `idle`.
  asio::awaitable<std::optional<ByteVec>> next_written(std::chrono::milliseconds idle) {
    auto r = co_await vorn::async::timeout(idle, written_.recv());
    if (!r || !*r) co_return std::nullopt;
    co_return std::move(**r);
  }

  PacketPipe pipe() {
    return PacketPipe{[this](const ByteVec& b) { push(b); },
                      [this](std::chrono::milliseconds idle) { return next_written(idle); }};
  }

  std::atomic<std::int32_t> write_result{0};  // negative: the write callback fails
  std::atomic<std::int32_t> read_failure{0};  // negative: the read callback fails with it
  std::atomic<std::int32_t> overstate{0};     // added to the next read's count, once
  std::atomic<int> reads{0};
  std::atomic<std::int32_t> last_capacity{0};
  std::atomic<int> flushes{0};
  std::atomic<int> writes_since_flush{0};  // packets written after the last flush

 private:
  static std::int32_t read(void* ctx, std::uint8_t* buf, std::int32_t capacity) {
    auto* self = static_cast<FakeProvider*>(ctx);
    self->reads.fetch_add(1);
    self->last_capacity.store(capacity);
    if (std::int32_t f = self->read_failure.load(); f < 0) return f;
    std::lock_guard lock(self->mutex_);
    if (self->pending_.empty()) return 0;
    ByteVec p = std::move(self->pending_.front());
    self->pending_.pop_front();
    std::size_t n = std::min<std::size_t>(p.size(), static_cast<std::size_t>(capacity));
    std::memcpy(buf, p.data(), n);
    return static_cast<std::int32_t>(n) + self->overstate.exchange(0);
  }

  static std::int32_t write(void* ctx, const std::uint8_t* packet, std::int32_t len) {
    auto* self = static_cast<FakeProvider*>(ctx);
    if (std::int32_t r = self->write_result.load(); r < 0) return r;
    self->writes_since_flush.fetch_add(1);
    (void)self->written_tx_.send(ByteVec(packet, packet + len));
    return len;
  }

  static void flush(void* ctx) {
    auto* self = static_cast<FakeProvider*>(ctx);
    self->writes_since_flush.store(0);
    self->flushes.fetch_add(1);
  }

  std::mutex mutex_;
  std::deque<ByteVec> pending_;
  vorn::async::UnboundedSender<ByteVec> written_tx_;
  vorn::async::UnboundedReceiver<ByteVec> written_;
};

}  // namespace brimlet::testing
