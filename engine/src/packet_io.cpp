#include "brimlet/packet_io.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "brimlet/brimlet.h"
#include "vorn/async/blocking_pool.h"
#include "vorn/oslog/log.h"

namespace brimlet {

namespace {

constexpr const char* kLog = "tun";

std::atomic<PacketFlushFn> g_write_flush{nullptr};
std::atomic<PacketReadyFn> g_read_ready{nullptr};

// Sleeps the whole duration, going on after a signal with what is left.
void sleep_fully(std::chrono::nanoseconds d) {
  timespec req{static_cast<time_t>(d.count() / 1'000'000'000),
               static_cast<long>(d.count() % 1'000'000'000)};
  timespec rem{};
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

void read_packets(PacketCallbacks cb, std::shared_ptr<BufferPool> pool,
                  vorn::async::Sender<IoResult<TunPacket>> tx,
                  std::shared_ptr<std::atomic<bool>> stop, std::chrono::nanoseconds idle_sleep) {
  const auto capacity =
      static_cast<std::int32_t>(std::min<std::size_t>(pool->buffer_size(), INT32_MAX));
  std::vector<IoResult<TunPacket>> batch;
  batch.reserve(PacketIoStream::kMaxReadBatch);
  // Packets held back are queued before any read that might wait; false: the channel closed.
  const auto queue_unless_more_at_hand = [&] {
    if (batch.empty()) return true;
    if (batch.size() < PacketIoStream::kMaxReadBatch && cb.ready_fn != nullptr &&
        cb.ready_fn(cb.read_ctx) > 0) {
      return true;
    }
    return static_cast<bool>(tx.blocking_send_all(batch));
  };
  PooledBuffer buf;  // kept across reads that bring no packet
  while (!stop->load()) {
    if (!buf) {
      IoResult<PooledBuffer> taken = pool->take();
      if (!taken) {
        if (tx.blocking_send_all(batch)) {
          (void)tx.blocking_send(IoResult<TunPacket>(vorn::err(std::move(taken).error())));
        }
        return;
      }
      buf = std::move(*taken);
    }
    std::int32_t n = cb.read_fn(cb.read_ctx, buf.bytes().data(), capacity);
    if (n > capacity) {
      // The callback claims more than it was given room for: the bytes past the buffer are
      // not ours to read, and what is in it may be cut anywhere.
      VLOG_ERROR(kLog, "[TUN][TUN->Stack] read_fn 返回 {} 字节, 超出缓冲区 {} 字节, 丢弃该数据包", n,
                 capacity);
      if (!queue_unless_more_at_hand()) return;  // closed
      continue;
    }
    if (n > 0) {
      batch.emplace_back(TunPacket{std::move(buf), static_cast<std::size_t>(n)});
      if (!queue_unless_more_at_hand()) return;  // closed
    } else if (n == 0) {
      // Nothing after all (the provider stopping, say): what is held goes on before the pause.
      if (!tx.blocking_send_all(batch)) return;  // closed
      sleep_fully(idle_sleep);
    } else {
      if (tx.blocking_send_all(batch)) {
        (void)tx.blocking_send(IoResult<TunPacket>(
            vorn::err(IoError::other("read_fn returned " + std::to_string(n)))));
      }
      return;
    }
  }
}

}  // namespace

PacketCallbacks PacketIoStream::with_registered_callbacks(PacketCallbacks callbacks) {
  if (callbacks.flush_fn == nullptr) callbacks.flush_fn = g_write_flush.load(std::memory_order_acquire);
  if (callbacks.ready_fn == nullptr) callbacks.ready_fn = g_read_ready.load(std::memory_order_acquire);
  return callbacks;
}

std::size_t PacketIoStream::read_buffer_size(std::size_t mtu) { return std::max<std::size_t>(mtu, 1500); }

PacketIoStream::PacketIoStream(const asio::any_io_executor& ex, PacketCallbacks callbacks,
                               std::size_t mtu, PacketIoSettings settings)
    : callbacks_(with_registered_callbacks(callbacks)),
      // Every buffer the channel, a receiver's batch and the reader's may hold at once stays
      // in the pool.
      pool_(BufferPool::create(read_buffer_size(mtu), 2 * kChannelCapacity + kMaxReadBatch)),
      stop_(std::make_shared<std::atomic<bool>>(false)) {
  auto [tx, rx] = vorn::async::channel<IoResult<TunPacket>>(kChannelCapacity);
  rx_ = std::move(rx);
  // Detached: the reader ends on its own once it sees the stop flag or the closed channel.
  vorn::async::spawn_blocking(
      ex,
      [cb = callbacks_, pool = pool_, tx = std::move(tx), stop = stop_,
       idle = settings.idle_sleep]() mutable { read_packets(cb, pool, std::move(tx), stop, idle); },
      "tun-reader");
}

PacketIoStream::~PacketIoStream() {
  rx_.close();
  stop_->store(true);
}

IoResult<void> PacketIoStream::write(std::span<const std::uint8_t> packet) {
  std::int32_t r = callbacks_.write_fn(callbacks_.write_ctx, packet.data(),
                                       static_cast<std::int32_t>(packet.size()));
  if (r < 0) return vorn::err(IoError::other("write_fn returned " + std::to_string(r)));
  return {};
}

void PacketIoStream::flush() {
  if (callbacks_.flush_fn != nullptr) callbacks_.flush_fn(callbacks_.write_ctx);
}

}  // namespace brimlet

extern "C" void brimlet_set_write_flush_callback(brimlet_flush_fn callback) {
  brimlet::g_write_flush.store(callback, std::memory_order_release);
}

extern "C" void brimlet_set_read_ready_callback(brimlet_ready_fn callback) {
  brimlet::g_read_ready.store(callback, std::memory_order_release);
}
