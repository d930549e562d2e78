#include "brimlet/relay.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <deque>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "routing/loopback.h"
#include "vorn/async/task.h"
#include "vorn/async/time.h"
#include "support/coro.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::read_to_end;
using testing::tcp;
using testing::write_all;

TEST(FormatBytes, BinaryMultiples) {
  struct Case {
    std::uint64_t n;
    const char* text;
  } cases[] = {
      {0, "0B"},
      {1023, "1023B"},
      {1024, "1.0KB"},
      {1536, "1.5KB"},
      {1048575, "1024.0KB"},
      {1048576, "1.0MB"},
      {5u * 1048576 + 943718, "5.9MB"},
      {1073741823, "1024.0MB"},
      {1073741824, "1.00GB"},
      {3221225472u, "3.00GB"},
      {std::numeric_limits<std::uint64_t>::max(), "17179869184.00GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_bytes(c.n), c.text) << c.n;
}

TEST(CopyBuffer, ImpossibleSizeIsAnError) {
  auto buffer = CopyBuffer::new_with_capacity(std::numeric_limits<std::size_t>::max());
  ASSERT_FALSE(buffer);
  EXPECT_EQ(buffer.error().message().rfind("new buffer failed: ", 0), 0u);
  auto ok = CopyBuffer::new_with_capacity(4096);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->capacity(), 4096u);
}

// A stream over queued chunks: reads hand out the chunks, then end; writes accept at most
// `write_limit` bytes each (0: a writer that takes nothing).
class ScriptedStream final : public ProxyStream {
 public:
  ScriptedStream(std::deque<std::string> chunks, std::size_t write_limit)
      : chunks_(std::move(chunks)), write_limit_(write_limit) {}

  asio::awaitable<IoResult<std::size_t>> read(MutableBytes buf) override {
    if (chunks_.empty()) co_return std::size_t{0};
    std::string& front = chunks_.front();
    std::size_t n = std::min(front.size(), buf.size());
    std::memcpy(buf.data(), front.data(), n);
    front.erase(0, n);
    if (front.empty()) chunks_.pop_front();
    co_return n;
  }
  asio::awaitable<IoResult<std::size_t>> write(Bytes data) override {
    std::size_t n = std::min(data.size(), write_limit_);
    written.append(reinterpret_cast<const char*>(data.data()), n);
    co_return n;
  }
  asio::awaitable<IoResult<void>> flush() override {
    ++flushes;
    co_return IoResult<void>();
  }
  asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>(); }

  std::string written;
  int flushes = 0;

 private:
  std::deque<std::string> chunks_;
  std::size_t write_limit_;
};

TEST(CopyBuffer, CopiesThroughShortWritesAndRejectsAWriterThatTakesNothing) {
  testing::run([]() -> asio::awaitable<void> {
    auto buffer = CopyBuffer::new_with_capacity(4);
    CO_ASSERT_TRUE(buffer);
    ScriptedStream reader({"abcdef", "gh"}, 0);
    ScriptedStream writer({}, 3);
    auto copied = co_await buffer->copy(reader, writer);
    CO_ASSERT_TRUE(copied);
    EXPECT_EQ(*copied, 8u);
    EXPECT_EQ(writer.written, "abcdefgh");
    EXPECT_TRUE(buffer->read_done());
    EXPECT_GE(writer.flushes, 1);

    auto second = CopyBuffer::new_with_capacity(16);
    ScriptedStream source({"xyz"}, 0);
    ScriptedStream stuck({}, 0);
    auto failed = co_await second->copy(source, stuck);
    CO_ASSERT_TRUE(!failed);
    EXPECT_EQ(failed.error().message(), "write zero byte into writer");
  }());
}

// A reader that can say whether a read would wait: each step is bytes there at once, or
// (nullopt) a moment with nothing there, which a wait gets past; after the last step it ends.
class ReadyStream final : public ProxyStream {
 public:
  explicit ReadyStream(std::deque<std::optional<std::string>> steps) : steps_(std::move(steps)) {}

  bool can_wait_readable() const override { return true; }
  std::optional<IoResult<std::size_t>> try_read(MutableBytes buf) override {
    if (steps_.empty()) return IoResult<std::size_t>(std::size_t{0});
    if (!steps_.front()) return std::nullopt;
    std::string& front = *steps_.front();
    std::size_t n = std::min(front.size(), buf.size());
    std::memcpy(buf.data(), front.data(), n);
    front.erase(0, n);
    if (front.empty()) steps_.pop_front();
    return IoResult<std::size_t>(n);
  }
  asio::awaitable<IoResult<void>> wait_readable() override {
    if (!steps_.empty() && !steps_.front()) steps_.pop_front();
    co_return IoResult<void>();
  }
  asio::awaitable<IoResult<std::size_t>> read(MutableBytes buf) override {
    if (!steps_.empty() && !steps_.front()) steps_.pop_front();
    co_return *try_read(buf);
  }
  asio::awaitable<IoResult<std::size_t>> write(Bytes) override { co_return std::size_t{0}; }
  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>(); }
  asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>(); }

 private:
  std::deque<std::optional<std::string>> steps_;
};

// A writer that notes what it had taken at each flush.
class FlushNotingStream final : public ProxyStream {
 public:
  asio::awaitable<IoResult<std::size_t>> read(MutableBytes) override { co_return std::size_t{0}; }
  asio::awaitable<IoResult<std::size_t>> write(Bytes data) override {
    written.append(reinterpret_cast<const char*>(data.data()), data.size());
    co_return data.size();
  }
  asio::awaitable<IoResult<void>> flush() override {
    flushed_at.push_back(written);
    co_return IoResult<void>();
  }
  asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>(); }

  std::string written;
  std::vector<std::string> flushed_at;
};

TEST(CopyBuffer, FlushesOnlyBeforeAReadThatWaitsAndAtTheEnd) {
  testing::run([]() -> asio::awaitable<void> {
    // Reads of two bytes: "ab" and "cd" are there at once, then nothing until a wait, then
    // "ef" and the end. A burst goes out without a flush between its reads.
    auto buffer = CopyBuffer::new_with_capacity(2);
    CO_ASSERT_TRUE(buffer);
    ReadyStream reader({"abcd", std::nullopt, "ef"});
    FlushNotingStream writer;
    auto copied = co_await buffer->copy(reader, writer);
    CO_ASSERT_TRUE(copied);
    EXPECT_EQ(*copied, 6u);
    EXPECT_EQ(writer.written, "abcdef");
    EXPECT_EQ(writer.flushed_at, (std::vector<std::string>{"abcd", "abcdef"}));
  }());
}

// client <-> [inbound | relay | outbound] <-> server, all on loopback.
struct RelayRig {
  tcp::socket client;
  std::unique_ptr<TcpStream> inbound;
  std::unique_ptr<TcpStream> outbound;
  tcp::socket server;
};

asio::awaitable<RelayRig> make_rig() {
  auto front = co_await testing::tcp_pair();
  auto back = co_await testing::tcp_pair();
  co_return RelayRig{std::move(front.client), std::make_unique<TcpStream>(std::move(front.server)),
                     std::make_unique<TcpStream>(std::move(back.client)), std::move(back.server)};
}

// Runs the relay and drops both of its streams when it ends, as the dispatcher does.
asio::awaitable<IoResult<CopyTotals>> relay(std::unique_ptr<TcpStream> inbound,
                                            std::unique_ptr<TcpStream> outbound,
                                            std::chrono::milliseconds up_timeout,
                                            std::chrono::milliseconds down_timeout,
                                            std::size_t buffer = 16 * 1024) {
  co_return co_await copy_buf_bidirectional_with_timeout(*inbound, *outbound, buffer, up_timeout,
                                                        down_timeout);
}

asio::awaitable<void> send_and_close(tcp::socket& s, const std::vector<std::uint8_t>& data) {
  co_await write_all(s, data);
  s.shutdown(tcp::socket::shutdown_send);
}

asio::awaitable<std::vector<std::uint8_t>> receive(tcp::socket& s) {
  co_return co_await read_to_end(s);
}

TEST(Relay, LargeTransfersBothWaysArriveByteExact) {
  testing::run([]() -> asio::awaitable<void> {
    RelayRig rig = co_await make_rig();
    const auto up = testing::random_bytes(8 * 1024 * 1024 + 17, 1);
    const auto down = testing::random_bytes(6 * 1024 * 1024 + 5, 2);
    std::vector<std::uint8_t> at_server, at_client;
    IoResult<CopyTotals> totals = vorn::err(IoError::other("not run"));
    auto relay_task = [&]() -> asio::awaitable<void> {
      totals = co_await relay(std::move(rig.inbound), std::move(rig.outbound), 10s, 10s);
    };
    auto client = [&]() -> asio::awaitable<void> {
      co_await (send_and_close(rig.client, up) && [&]() -> asio::awaitable<void> {
        at_client = co_await receive(rig.client);
      }());
    };
    auto server = [&]() -> asio::awaitable<void> {
      co_await (send_and_close(rig.server, down) && [&]() -> asio::awaitable<void> {
        at_server = co_await receive(rig.server);
      }());
    };
    co_await (relay_task() && client() && server());
    CO_ASSERT_TRUE(totals);
    EXPECT_EQ(totals->up, up.size());
    EXPECT_EQ(totals->down, down.size());
    EXPECT_TRUE(at_server == up);
    EXPECT_TRUE(at_client == down);
  }());
}

// Writes until the peer goes away; returns how much was accepted.
asio::awaitable<std::size_t> stream_forever(tcp::socket& s) {
  std::vector<std::uint8_t> chunk(16 * 1024, 0x5a);
  std::size_t total = 0;
  for (;;) {
    auto [ec, n] = co_await s.async_write_some(asio::buffer(chunk),
                                               asio::experimental::as_tuple(asio::use_awaitable));
    total += n;
    if (ec) co_return total;
  }
}

// One side closes its sending half while the other keeps streaming: the streaming direction
// is cut after its half-close timeout and both totals come back.
TEST(Relay, HalfCloseGivesTheOtherDirectionItsTimeoutThenEnds) {
  for (bool client_closes : {true, false}) {
    SCOPED_TRACE(client_closes ? "client closes first" : "server closes first");
    testing::run([](bool client_closes) -> asio::awaitable<void> {
      RelayRig rig = co_await make_rig();
      const std::vector<std::uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
      tcp::socket& closer = client_closes ? rig.client : rig.server;
      tcp::socket& streamer = client_closes ? rig.server : rig.client;
      IoResult<CopyTotals> totals = vorn::err(IoError::other("not run"));
      std::vector<std::uint8_t> closer_got;
      std::vector<std::uint8_t> streamer_got;
      auto relay_task = [&]() -> asio::awaitable<void> {
        // The finishing direction's partner gets 300 ms; the other timeout must not matter.
        totals = co_await relay(std::move(rig.inbound), std::move(rig.outbound),
                                client_closes ? 60s : 300ms, client_closes ? 300ms : 60s);
      };
      auto closer_side = [&]() -> asio::awaitable<void> {
        co_await send_and_close(closer, hello);
        closer_got = co_await receive(closer);
      };
      auto streamer_side = [&]() -> asio::awaitable<void> {
        co_await (stream_forever(streamer) && [&]() -> asio::awaitable<void> {
          streamer_got = co_await receive(streamer);
        }());
      };
      co_await (relay_task() && closer_side() && streamer_side());
      CO_ASSERT_TRUE(totals);
      const std::uint64_t from_closer = client_closes ? totals->up : totals->down;
      const std::uint64_t from_streamer = client_closes ? totals->down : totals->up;
      EXPECT_EQ(from_closer, hello.size());
      EXPECT_TRUE(streamer_got == hello);
      EXPECT_GT(from_streamer, 0u);
      // Everything the relay counted reached the closing side before its end of stream.
      EXPECT_EQ(closer_got.size(), from_streamer);
    }(client_closes));
  }
}

TEST(Relay, ResetEndsTheRelayWithTheError) {
  testing::run([]() -> asio::awaitable<void> {
    RelayRig rig = co_await make_rig();
    IoResult<CopyTotals> totals = CopyTotals{};
    auto relay_task = [&]() -> asio::awaitable<void> {
      totals = co_await relay(std::move(rig.inbound), std::move(rig.outbound), 60s, 60s);
    };
    auto server = [&]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> one(1);
      co_await asio::async_read(rig.server, asio::buffer(one), asio::use_awaitable);
      rig.server.set_option(asio::socket_base::linger(true, 0));
      rig.server.close();  // RST
    };
    auto client = [&]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> x(1, 'x');
      co_await write_all(rig.client, x);
      (void)co_await receive(rig.client);
    };
    co_await (relay_task() && server() && client());
    CO_ASSERT_TRUE(!totals);
    EXPECT_EQ(totals.error().message(), "Connection reset by peer");
  }());
}

// A relay aborted while one direction has finished and gives the other its half-close time
// ends at once, not when that time runs out with its totals.
TEST(Relay, AbortDuringAHalfCloseTimeoutEndsTheRelay) {
  testing::run([]() -> asio::awaitable<void> {
    RelayRig rig = co_await make_rig();
    auto ex = co_await asio::this_coro::executor;
    auto relayed =
        vorn::async::spawn(ex, relay(std::move(rig.inbound), std::move(rig.outbound), 60s, 60s), "relay");
    rig.client.shutdown(tcp::socket::shutdown_send);
    // The server sees the end of the upload once the up direction has finished.
    EXPECT_TRUE((co_await receive(rig.server)).empty());
    relayed.abort();
    auto joined = co_await relayed.join();
    EXPECT_FALSE(joined) << "the relay ran its 60 s half-close timeout out despite the abort";
  }());
}

// Idle flows hold no buffer: each direction gives its buffer back when a read finds nothing,
// takes one again when bytes arrive, and a finished relay holds none.
TEST(Relay, HoldsBuffersOnlyWhileBytesAreInFlight) {
  constexpr std::size_t kSize = 16 * 1024 + 1;  // a pool of this test's own
  const auto pool = BufferPool::shared(kSize);
  testing::run([&]() -> asio::awaitable<void> {
    RelayRig rig = co_await make_rig();
    auto ex = co_await asio::this_coro::executor;
    auto relayed = vorn::async::spawn(
        ex, relay(std::move(rig.inbound), std::move(rig.outbound), 2s, 2s, kSize), "relay");
    co_await vorn::async::sleep(50ms);
    EXPECT_EQ(pool->in_use(), 0u);  // both directions wait without a buffer

    const auto up = testing::random_bytes(512 * 1024, 3);
    const auto down = testing::random_bytes(300 * 1024, 4);
    std::vector<std::uint8_t> got_up, got_down;
    co_await ([&]() -> asio::awaitable<void> { co_await write_all(rig.client, up); }() &&
              [&]() -> asio::awaitable<void> {
                got_up = co_await testing::read_exactly(rig.server, up.size());
              }() &&
              [&]() -> asio::awaitable<void> { co_await write_all(rig.server, down); }() &&
              [&]() -> asio::awaitable<void> {
                got_down = co_await testing::read_exactly(rig.client, down.size());
              }());
    EXPECT_TRUE(got_up == up);
    EXPECT_TRUE(got_down == down);
    co_await vorn::async::sleep(50ms);
    EXPECT_EQ(pool->in_use(), 0u);  // quiet again

    rig.client.shutdown(tcp::socket::shutdown_send);
    rig.server.shutdown(tcp::socket::shutdown_send);
    auto totals = co_await relayed.join();
    CO_ASSERT_TRUE(totals && *totals);
    EXPECT_EQ((**totals).up, up.size());
    EXPECT_EQ((**totals).down, down.size());
    EXPECT_EQ(pool->in_use(), 0u);
  }());
}

// A reader that cannot wait without a buffer keeps its buffer across its waits, and gives
// it back at its end.
TEST(Relay, AReaderWithoutReadinessKeepsItsBufferUntilItsEnd) {
  constexpr std::size_t kSize = 16 * 1024 + 2;
  const auto pool = BufferPool::shared(kSize);
  testing::run([&]() -> asio::awaitable<void> {
    auto buffer = CopyBuffer::new_with_capacity(kSize);
    CO_ASSERT_TRUE(buffer);
    EXPECT_EQ(pool->in_use(), 1u);
    ScriptedStream reader({"abc", "def"}, 0);
    ScriptedStream writer({}, 1024);
    auto copied = co_await buffer->copy(reader, writer);
    CO_ASSERT_TRUE(copied);
    EXPECT_EQ(writer.written, "abcdef");
    EXPECT_FALSE(buffer->holds_buffer());
    EXPECT_EQ(pool->in_use(), 0u);
  }());
}

}  // namespace
}  // namespace brimlet
