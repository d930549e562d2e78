// The packet bridge: the reader's buffer, its rest between empty reads, and failures of both
// callbacks.
#include "brimlet/packet_io.h"

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "brimlet/brimlet.h"
#include "brimlet/logger.h"
#include "support/coro.h"
#include "tun/fake_provider.h"
#include "vorn/async/time.h"
#include "vorn/oslog/oslog.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using namespace brimlet::testing;

TEST(PacketIo, ReadsIntoABufferOfTheMtuButNeverLessThan1500) {
  struct Case {
    std::size_t mtu;
    std::int32_t capacity;
  };
  for (Case c : {Case{1400, 1500}, Case{1500, 1500}, Case{9000, 9000}}) {
    // The provider outlives the runtime: the reader may be inside its callback until then.
    FakeProvider provider;
    run([](Case c, FakeProvider& provider) -> asio::awaitable<void> {
      provider.push(ByteVec(c.mtu + 100, 0x45));
      PacketIoStream io(co_await asio::this_coro::executor, provider.callbacks(), c.mtu);
      auto packet = co_await vorn::async::timeout(5s, io.packets().recv());
      CO_ASSERT_TRUE(packet && *packet && **packet);
      EXPECT_EQ(provider.last_capacity.load(), c.capacity);
      // A longer packet is cut to the buffer, as the provider's read does.
      EXPECT_EQ((**packet)->size, static_cast<std::size_t>(c.capacity));
    }(c, provider));
  }
}

TEST(PacketIo, RestsBetweenEmptyReadsInsteadOfSpinning) {
  FakeProvider provider;
  run([](FakeProvider& provider) -> asio::awaitable<void> {
    PacketIoStream io(co_await asio::this_coro::executor, provider.callbacks(), 1400);
    // The reader's thread may take a while to start on a loaded machine: count from its first read.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (provider.reads.load() == 0 && std::chrono::steady_clock::now() < deadline) {
      co_await vorn::async::sleep(10ms);
    }
    const int first = provider.reads.load();
    if (first == 0) {
      ADD_FAILURE() << "the reader made no read within 20 s";
      co_return;
    }
    co_await vorn::async::sleep(300ms);
    // 1 ms per empty read: a few hundred at most; a spinning reader makes millions.
    EXPECT_LT(provider.reads.load() - first, 2000);
    provider.push(ByteVec{0x45, 0, 0, 20});
    auto packet = co_await vorn::async::timeout(5s, io.packets().recv());
    EXPECT_TRUE(packet && *packet && **packet);
  }(provider));
}

// A read callback that claims more bytes than its buffer holds is not believed: that packet
// is dropped with an error line, and the next one is read as usual.
TEST(PacketIo, DropsAReadThatClaimsMoreThanItsBuffer) {
  FakeProvider provider;
  vorn::oslog::CaptureSink log;
  vorn::oslog::configure({.syslog = false});
  (void)setup_logger(vorn::log::LevelFilter::kInfo);
  run([](FakeProvider& provider) -> asio::awaitable<void> {
    provider.overstate = 1;
    provider.push(ByteVec(1500, 0x45));
    provider.push(ByteVec{0x45, 0, 0, 20});
    PacketIoStream io(co_await asio::this_coro::executor, provider.callbacks(), 1400);
    auto packet = co_await vorn::async::timeout(5s, io.packets().recv());
    CO_ASSERT_TRUE(packet && *packet && **packet);
    const auto bytes = (**packet)->bytes();
    EXPECT_EQ(ByteVec(bytes.begin(), bytes.end()), (ByteVec{0x45, 0, 0, 20}));
  }(provider));
  EXPECT_TRUE(log.contains("[ERROR] [TUN][TUN->Stack] read_fn 返回 1501 字节, 超出缓冲区 1500 字节, 丢弃该数据包"));
  vorn::log::reset_for_tests();
}

// More packets than the channel holds and than one batch takes: every one arrives, in order,
// each in a buffer that goes back to the pool once its batch is dropped.
TEST(PacketIo, BatchesKeepTheOrderAndGiveTheirBuffersBack) {
  FakeProvider provider;
  for (int i = 0; i < 300; ++i) {
    provider.push(ByteVec{0x45, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)});
  }
  run([](FakeProvider& provider) -> asio::awaitable<void> {
    PacketIoStream io(co_await asio::this_coro::executor, provider.callbacks(), 1400);
    std::vector<IoResult<TunPacket>> batch;
    int next = 0;
    while (next < 300) {
      batch.clear();
      auto n = co_await vorn::async::timeout(5s, io.packets().recv_batch(batch, 64));
      CO_ASSERT_TRUE(n && *n);
      EXPECT_LE(**n, 64u);
      for (const auto& entry : batch) {
        CO_ASSERT_TRUE(entry);
        const auto bytes = entry->bytes();
        CO_ASSERT_TRUE(bytes.size() == 3);
        EXPECT_EQ((bytes[1] << 8) | bytes[2], next);
        ++next;
      }
    }
    batch.clear();
    // Only the reader's own next buffer is still out.
    EXPECT_LE(io.pool().in_use(), 1u);
  }(provider));
}

// A provider whose read waits while it holds no packet, as the system's packet flow does,
// and that tells how many it holds.
struct WaitingProvider {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<ByteVec> pending;
  bool released = false;  // reads stop waiting and return 0

  static std::int32_t read(void* ctx, std::uint8_t* buf, std::int32_t capacity) {
    auto* self = static_cast<WaitingProvider*>(ctx);
    std::unique_lock lock(self->mutex);
    self->cv.wait(lock, [self] { return !self->pending.empty() || self->released; });
    if (self->pending.empty()) return 0;
    const std::size_t n = std::min<std::size_t>(self->pending.front().size(), static_cast<std::size_t>(capacity));
    std::memcpy(buf, self->pending.front().data(), n);
    self->pending.pop_front();
    return static_cast<std::int32_t>(n);
  }
  static std::int32_t ready(void* ctx) {
    auto* self = static_cast<WaitingProvider*>(ctx);
    std::lock_guard lock(self->mutex);
    return static_cast<std::int32_t>(self->pending.size());
  }
  static std::int32_t write(void*, const std::uint8_t*, std::int32_t len) { return len; }
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    cv.notify_all();
  }
};

// With a ready callback, given or registered, the reader holds packets back only while more
// are at hand: a burst arrives whole and in order while the reader waits in the read after it.
TEST(PacketIo, ABurstArrivesWholeBeforeTheReadThatWaits) {
  for (bool registered : {false, true}) {
    SCOPED_TRACE(registered ? "registered" : "given");
    WaitingProvider provider;
    for (int i = 0; i < 300; ++i) {
      provider.pending.push_back(ByteVec{0x45, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)});
    }
    PacketCallbacks callbacks{&WaitingProvider::read, &provider, &WaitingProvider::write, &provider};
    if (!registered) callbacks.ready_fn = &WaitingProvider::ready;
    brimlet_set_read_ready_callback(registered ? &WaitingProvider::ready : nullptr);
    run([](PacketCallbacks callbacks, WaitingProvider& provider) -> asio::awaitable<void> {
      PacketIoStream io(co_await asio::this_coro::executor, callbacks, 1400);
      std::vector<IoResult<TunPacket>> batch;
      int next = 0;
      while (next < 300) {
        batch.clear();
        auto n = co_await vorn::async::timeout(5s, io.packets().recv_batch(batch, 64));
        if (!n || !*n) ADD_FAILURE() << "waiting for packet " << next << " of the burst";
        CO_ASSERT_TRUE(n && *n);
        for (const auto& entry : batch) {
          CO_ASSERT_TRUE(entry);
          const auto bytes = entry->bytes();
          EXPECT_EQ((bytes[1] << 8) | bytes[2], next);
          ++next;
        }
      }
      provider.release();
    }(callbacks, provider));
    brimlet_set_read_ready_callback(nullptr);
  }
}

// A provider that says a packet is at hand and then has none to read (it is stopping, say):
// the packet held back meanwhile still goes on.
TEST(PacketIo, AHeldPacketGoesOnWhenTheNextReadBringsNothing) {
  struct Overpromising {
    std::atomic<int> reads{0};
    static std::int32_t read(void* ctx, std::uint8_t* buf, std::int32_t) {
      if (static_cast<Overpromising*>(ctx)->reads++ > 0) return 0;
      buf[0] = 0x45;
      return 1;
    }
    static std::int32_t ready(void*) { return 1; }
    static std::int32_t write(void*, const std::uint8_t*, std::int32_t len) { return len; }
  } provider;
  PacketCallbacks callbacks{&Overpromising::read, &provider, &Overpromising::write, &provider};
  callbacks.ready_fn = &Overpromising::ready;
  run([](PacketCallbacks callbacks) -> asio::awaitable<void> {
    PacketIoStream io(co_await asio::this_coro::executor, callbacks, 1400);
    auto packet = co_await vorn::async::timeout(30s, io.packets().recv());
    if (!packet) ADD_FAILURE() << "waiting for the one packet read before the empty reads";
    CO_ASSERT_TRUE(packet && *packet && **packet);
    EXPECT_EQ((**packet)->bytes()[0], 0x45);
  }(callbacks));
}

TEST(PacketIo, ReportsFailuresOfEitherCallback) {
  FakeProvider provider;
  run([](FakeProvider& provider) -> asio::awaitable<void> {
    provider.read_failure = -5;
    provider.write_result = -1;
    PacketIoStream io(co_await asio::this_coro::executor, provider.callbacks(), 1400);
    auto entry = co_await vorn::async::timeout(5s, io.packets().recv());
    CO_ASSERT_TRUE(entry && *entry);
    CO_ASSERT_TRUE(!**entry);
    EXPECT_EQ((**entry).error().message(), "read_fn returned -5");
    auto closed = co_await vorn::async::timeout(5s, io.packets().recv());
    EXPECT_TRUE(closed && !*closed);  // the reader stopped
    auto written = io.write(ByteVec{1, 2, 3});
    CO_ASSERT_TRUE(!written);
    EXPECT_EQ(written.error().message(), "write_fn returned -1");
  }(provider));
}

// The end of a run of writes goes to the flush callback given with the others, else to the one
// registered for the engine's starts; with neither it goes nowhere.
TEST(PacketIo, FlushGoesToTheGivenCallbackElseTheRegisteredOne) {
  static std::atomic<int> registered_calls{0};
  static void* registered_ctx = nullptr;
  struct Registered {
    static void flush(void* ctx) {
      registered_ctx = ctx;
      registered_calls.fetch_add(1);
    }
  };
  struct Case {
    bool given;
    bool registered;
    int given_calls;
    int registered_calls;
  };
  for (Case c : {Case{true, true, 1, 0}, Case{true, false, 1, 0}, Case{false, true, 0, 1}, Case{false, false, 0, 0}}) {
    FakeProvider provider;
    registered_calls = 0;
    registered_ctx = nullptr;
    brimlet_set_write_flush_callback(c.registered ? &Registered::flush : nullptr);
    run([](Case c, FakeProvider& provider) -> asio::awaitable<void> {
      PacketCallbacks callbacks = provider.callbacks();
      if (!c.given) callbacks.flush_fn = nullptr;
      PacketIoStream io(co_await asio::this_coro::executor, callbacks, 1400);
      io.flush();
    }(c, provider));
    EXPECT_EQ(provider.flushes.load(), c.given_calls);
    EXPECT_EQ(registered_calls.load(), c.registered_calls);
    if (c.registered_calls > 0) {
      EXPECT_EQ(registered_ctx, static_cast<void*>(&provider));
    }
  }
  brimlet_set_write_flush_callback(nullptr);
}

}  // namespace
}  // namespace brimlet
