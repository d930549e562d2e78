// The userspace stack with crafted packets: the catch-all for every destination, TCP with
// back-pressure and half-close, UDP from and to any address, and what it drops.
#include "brimlet/netstack/netstack.h"


#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <string>

#include "support/coro.h"
#include "tun/packets.h"
#include "tun/tcp_peer.h"
#include "vorn/async/runtime.h"
#include "vorn/async/time.h"

namespace brimlet::netstack {
namespace {

using namespace std::chrono_literals;
using namespace brimlet::testing;
using asio::ip::make_address;

// A stack with its three channels taken, and a pipe for crafted peers.
struct Harness {
  std::shared_ptr<NetStack> stack;
  vorn::async::Receiver<IpPacket> out;
  vorn::async::Receiver<TcpStreamPtr> accepted;
  vorn::async::Receiver<StackDatagram> datagrams;

  static Harness make(const asio::any_io_executor& ex, NetStackSettings s = {}) {
    Harness h;
    h.stack = NetStack::create(ex, s).value();
    h.out = h.stack->take_output();
    h.accepted = h.stack->take_accepted();
    h.datagrams = h.stack->take_datagrams();
    return h;
  }

  PacketPipe pipe() {
    return PacketPipe{
        [this](const ByteVec& b) { ASSERT_TRUE(stack->input(b)); },
        [this](std::chrono::milliseconds idle) -> asio::awaitable<std::optional<ByteVec>> {
          auto r = co_await vorn::async::timeout(idle, out.recv());
          if (!r || !*r) co_return std::nullopt;
          const auto bytes = (*r)->bytes();
          co_return ByteVec(bytes.begin(), bytes.end());
        }};
  }

  asio::awaitable<TcpStreamPtr> accept() {
    auto r = co_await vorn::async::timeout(10s, accepted.recv());
    if (!r || !*r) co_return nullptr;
    co_return std::move(**r);
  }

  // A connected peer from `app` to `dialled` and the stream the stack made of it.
  asio::awaitable<std::pair<std::unique_ptr<TcpPeer>, TcpStreamPtr>> connect(tcp_ep app,
                                                                             tcp_ep dialled) {
    auto peer = std::make_unique<TcpPeer>(pipe(), app, dialled);
    if (!co_await peer->connect()) co_return std::make_pair(std::move(peer), TcpStreamPtr());
    TcpStreamPtr s = co_await accept();
    co_return std::make_pair(std::move(peer), std::move(s));
  }

  // A connection from the application at 100.64.0.1 to a host on a public address.
  asio::awaitable<std::pair<std::unique_ptr<TcpPeer>, TcpStreamPtr>> connect_app(
      std::uint16_t app_port, std::uint16_t host_port = 80) {
    return connect({make_address("100.64.0.1"), app_port}, {make_address("203.0.113.7"), host_port});
  }
};

template <class F>
void run(F body) {
  vorn::async::CurrentThreadRuntime rt;
  rt.block_on(body(rt.executor()));
}

asio::awaitable<std::string> read_some(TcpStream& s) {
  std::uint8_t buf[4096];
  auto n = co_await s.read(buf);
  if (!n) co_return "<error: " + n.error().message() + ">";
  co_return std::string(buf, buf + *n);
}

asio::awaitable<std::string> read_exactly(TcpStream& s, std::size_t n) {
  std::string got;
  std::vector<std::uint8_t> buf(64 * 1024);
  while (got.size() < n) {
    auto r = co_await s.read(buf);
    if (!r || *r == 0) break;
    got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
  co_return got;
}

asio::awaitable<bool> write_all(TcpStream& s, const std::string& data) {
  std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  while (!rest.empty()) {
    auto n = co_await s.write(rest);
    if (!n) co_return false;
    rest = rest.subspan(*n);
  }
  co_return true;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST(NetStack, AcceptsEveryDestinationWithItsTrueAddresses) {
  struct Case {
    const char* app;
    std::uint16_t app_port;
    const char* dialled;
    std::uint16_t dialled_port;
  };
  const Case cases[] = {
      {"100.64.0.1", 50000, "93.184.216.34", 443},
      {"100.64.0.1", 50001, "10.1.2.3", 22},
      {"100.64.0.1", 50002, "198.18.0.5", 80},
      {"100.64.0.1", 50003, "192.0.0.8", 8080},  // the stack's own interface address
      {"fd00::1", 50004, "2001:db8::1", 8443},
  };
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Harness h = Harness::make(ex);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.dialled);
      tcp_ep app(make_address(c.app), c.app_port);
      tcp_ep dialled(make_address(c.dialled), c.dialled_port);
      auto [peer, stream] = co_await h.connect(app, dialled);
      CO_ASSERT_TRUE(stream);
      EXPECT_EQ(peer->syn_ack.tcp_src(), dialled);
      EXPECT_EQ(stream->local_endpoint(), dialled);
      EXPECT_EQ(stream->remote_endpoint(), app);
    }
  });
}

TEST(NetStack, CarriesDataBothWaysAndHalfCloses) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Harness h = Harness::make(ex);
    auto [peer, stream] = co_await h.connect_app(40000);
    CO_ASSERT_TRUE(stream);

    peer->send("hello");
    EXPECT_EQ(co_await read_some(*stream), "hello");
    EXPECT_TRUE(co_await write_all(*stream, "world"));
    EXPECT_EQ(co_await peer->receive(5), "world");

    // The application closes its sending side; ours stays open.
    peer->fin();
    EXPECT_EQ(co_await read_some(*stream), "");
    EXPECT_TRUE(co_await write_all(*stream, "after"));
    EXPECT_EQ(co_await peer->receive(5), "after");

    CO_ASSERT_TRUE(co_await stream->shutdown());
    EXPECT_TRUE(co_await peer->wait_fin());
    EXPECT_FALSE(co_await stream->write(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>("x"), 1)));
  });
}

// The relay waits on idle connections without a buffer: nothing to take while the
// application is quiet, and the wait ends for its bytes and again for its end.
TEST(NetStack, WaitsForReadinessWithoutReading) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Harness h = Harness::make(ex);
    auto [peer, stream] = co_await h.connect_app(40002);
    CO_ASSERT_TRUE(stream);
    std::uint8_t buf[16];
    EXPECT_FALSE(stream->try_read(buf));
    auto idle = co_await vorn::async::timeout(100ms, stream->wait_readable());
    EXPECT_FALSE(idle);  // still waiting

    peer->send("ready");
    auto woke = co_await vorn::async::timeout(5s, stream->wait_readable());
    CO_ASSERT_TRUE(woke && *woke);
    auto got = stream->try_read(buf);
    CO_ASSERT_TRUE(got && *got);
    EXPECT_EQ(std::string(buf, buf + **got), "ready");
    EXPECT_FALSE(stream->try_read(buf));

    peer->fin();
    auto ended = co_await vorn::async::timeout(5s, stream->wait_readable());
    CO_ASSERT_TRUE(ended && *ended);
    auto eof = stream->try_read(buf);
    CO_ASSERT_TRUE(eof && *eof);
    EXPECT_EQ(**eof, 0u);
  });
}

// A packet lent to the stack keeps its buffer while the stack holds its data (the reader has
// not taken it yet), and gives it back once read; a small packet is copied and lends nothing.
TEST(NetStack, LentPacketsKeepTheirBuffersUntilTheirDataIsRead) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Harness h = Harness::make(ex);
    auto pool = BufferPool::create(1500, 16);
    PacketPipe lending = h.pipe();
    lending.send = [&h, &pool](const ByteVec& b) {
      IoResult<PooledBuffer> buffer = pool->take();
      ASSERT_TRUE(buffer);
      std::copy(b.begin(), b.end(), buffer->bytes().begin());
      ASSERT_TRUE(h.stack->input(PooledPacket{std::move(*buffer), b.size()}));
    };
    TcpPeer peer(lending, {make_address("100.64.0.1"), 40008}, {make_address("203.0.113.7"), 80});
    CO_ASSERT_TRUE(co_await peer.connect());
    TcpStreamPtr stream = co_await h.accept();
    CO_ASSERT_TRUE(stream);
    EXPECT_EQ(pool->in_use(), 0u);  // the handshake's small packets were copied

    const std::string data = pattern(3 * 1200);
    peer.send_now(to_bytes(data), 1200);
    co_await vorn::async::sleep(20ms);
    EXPECT_EQ(pool->in_use(), 3u);  // three segments, held until read
    EXPECT_EQ(co_await read_exactly(*stream, data.size()), data);
    EXPECT_EQ(pool->in_use(), 0u);
  });
}

TEST(NetStack, ShutsDownFirstAndStillReads) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Harness h = Harness::make(ex);
    auto [peer, stream] = co_await h.connect_app(40001);
    CO_ASSERT_TRUE(stream);
    CO_ASSERT_TRUE(co_await stream->shutdown());
    EXPECT_TRUE(co_await peer->wait_fin());
    peer->send("more");
    EXPECT_EQ(co_await read_some(*stream), "more");
    peer->fin();
    EXPECT_EQ(co_await read_some(*stream), "");
  });
}

TEST(NetStack, MovesALargeTransferByteExactBothWays) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Harness h = Harness::make(ex);
    auto [peer, stream] = co_await h.connect_app(40002, 5201);
    CO_ASSERT_TRUE(stream);
    const std::string up = pattern(3 * 1024 * 1024 + 17);
    const std::string down = pattern(2 * 1024 * 1024 + 5);

    // More than the receive window: the peer waits for the reader to open it.
    auto reader = vorn::async::spawn(ex, read_exactly(*stream, up.size()));
    EXPECT_TRUE(co_await peer->send_windowed(to_bytes(up)));
    auto got_up = co_await reader.join();
    CO_ASSERT_TRUE(got_up);
    EXPECT_EQ(got_up->size(), up.size());
    EXPECT_TRUE(*got_up == up);

    // More than the send buffer: the writer waits for acknowledgements.
    std::string got;
    auto writer = vorn::async::spawn(ex, [](TcpStream& s, const std::string& d) -> asio::awaitable<bool> {
      co_return co_await write_all(s, d);
    }(*stream, down));
    got = co_await peer->receive(down.size());
    EXPECT_TRUE((co_await writer.join()).value());
    EXPECT_EQ(got.size(), down.size());
    EXPECT_TRUE(got == down);
  });
}

TEST(NetStack, OpensTheReceiveWindowOnlyAsTheReaderConsumes) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Harness h = Harness::make(ex);
    auto [peer, stream] = co_await h.connect_app(40003);
    CO_ASSERT_TRUE(stream);
    const std::uint8_t scale = peer->syn_ack.wscale.value_or(0);
    const std::size_t unread = 300 * 1024;
    peer->send_now(to_bytes(pattern(unread)));
    // Take the acknowledgements of everything sent.
    auto last = co_await peer->next([](const Parsed& p) { return p.has(kAck); }, 2s);
    while (last) {
      auto more = co_await peer->next([](const Parsed& p) { return p.has(kAck); }, 300ms);
      if (!more) break;
      last = more;
    }
    CO_ASSERT_TRUE(last);
    const std::size_t closed = std::size_t{last->window} << scale;
    EXPECT_LE(closed, 1024u * 1024u - unread + 4096u);

    EXPECT_EQ((co_await read_exactly(*stream, unread)).size(), unread);
    auto update = co_await peer->next(
        [&](const Parsed& p) { return (std::size_t{p.window} << scale) > closed + unread / 2; }, 2s);
    EXPECT_TRUE(update);
  });
}

TEST(NetStack, ReportsAResetToTheReaderAndTheWriter) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Harness h = Harness::make(ex);
    auto [peer, stream] = co_await h.connect_app(40004);
    CO_ASSERT_TRUE(stream);
    peer->rst();
    std::uint8_t buf[16];
    auto r = co_await stream->read(buf);
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error().message(), "connection reset");
    auto w = co_await stream->write(std::span<const std::uint8_t>(buf, 4));
    CO_ASSERT_TRUE(!w);
    EXPECT_EQ(w.error().message(), "connection reset");
  });
}

// A run of segments fed as one batch is acknowledged once, for all of it; fed one by one,
// every second segment is acknowledged as before.
TEST(NetStack, AcknowledgesASegmentBatchOnce) {
  // Each case has a connection of its own: lwIP keeps a closed one in the process for a while.
  struct Case {
    bool batch;
    std::uint32_t first_ack_covers;
    std::uint16_t port;
  };
  for (const Case c : {Case{true, 14000, 40011}, Case{false, 2800, 40012}}) {
    SCOPED_TRACE(c.batch ? "one batch" : "one by one");
    run([c](asio::any_io_executor ex) -> asio::awaitable<void> {
      Harness h = Harness::make(ex);
      auto [peer, stream] = co_await h.connect_app(c.port);
      CO_ASSERT_TRUE(stream);
      {
        std::optional<NetStack::InputBatch> batch;
        if (c.batch) batch.emplace(*h.stack);
        peer->send_now(to_bytes(pattern(14000)), 1400);
      }
      auto ack = co_await peer->next([](const Parsed& p) { return p.has(kAck) && p.payload.empty(); });
      if (!ack) {
        ADD_FAILURE() << "no acknowledgement came from the stack";
        co_return;
      }
      EXPECT_EQ(ack->ack - peer->syn_ack.ack, c.first_ack_covers);
    });
  }
}

// A relay writes the node's small chunks one after another: what one turn of the executor
// queued leaves in one segment, and a stream dropped right after its writes still delivers
// them before its FIN.
// Small writes of one turn leave as full segments (the peer announced an MSS of 1460), with
// one push, on the last; a stream dropped right after its writes still sends them all.
TEST(NetStack, WritesOfOneTurnLeaveTogether) {
  struct Case {
    const char* name;
    std::size_t size, write;
    std::vector<std::size_t> segments;
    bool drop_after_writes;
    std::uint16_t port;
  };
  for (const Case& c : {Case{"stream kept", 400, 50, {400}, false, 40010},
                        Case{"three segments", 4000, 100, {1460, 1460, 1080}, false, 40014},
                        Case{"stream dropped after the writes", 400, 50, {}, true, 40013}}) {
    SCOPED_TRACE(c.name);
    run([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      Harness h = Harness::make(ex);
      auto [peer, stream] = co_await h.connect_app(c.port);
      CO_ASSERT_TRUE(stream);
      const std::string data = pattern(c.size);
      for (std::size_t at = 0; at < data.size(); at += c.write) {
        CO_ASSERT_TRUE(co_await write_all(*stream, data.substr(at, c.write)));
      }
      if (c.drop_after_writes) {
        stream.reset();
        std::string got;
        EXPECT_TRUE(co_await peer->wait_fin(&got)) << "waited for the stack's FIN";
        EXPECT_EQ(got, data);
        co_return;
      }
      std::string got;
      std::vector<std::size_t> sizes;
      std::vector<bool> pushed;
      while (got.size() < data.size()) {
        auto seg = co_await peer->next([](const Parsed& p) { return !p.payload.empty(); });
        if (!seg) {
          ADD_FAILURE() << "waited for data segments from the stack; got " << got.size() << " bytes";
          co_return;
        }
        got.append(seg->payload.begin(), seg->payload.end());
        sizes.push_back(seg->payload.size());
        pushed.push_back(seg->has(kPsh));
      }
      EXPECT_EQ(got, data);
      EXPECT_EQ(sizes, c.segments);
      std::vector<bool> last_only(sizes.size(), false);
      last_only.back() = true;
      EXPECT_EQ(pushed, last_only);
    });
  }
}

TEST(NetStack, ClosingAStreamSendsFinOrResetByWhatWasLeftUnread) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Harness h = Harness::make(ex);
    {
      auto [peer, stream] = co_await h.connect_app(40005);
      CO_ASSERT_TRUE(stream);
      peer->send("read");
      EXPECT_EQ(co_await read_some(*stream), "read");
      stream.reset();
      EXPECT_TRUE(co_await peer->wait_fin());
      EXPECT_FALSE(peer->reset_received);
    }
    {
      auto [peer, stream] = co_await h.connect_app(40006);
      CO_ASSERT_TRUE(stream);
      peer->send("never read");
      co_await vorn::async::sleep(50ms);
      stream.reset();
      co_await peer->wait_fin(nullptr, 2s);
      EXPECT_TRUE(peer->reset_received);
    }
  });
}

TEST(NetStack, EndingTheStackAbortsItsConnections) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Harness h = Harness::make(ex);
    auto [peer, stream] = co_await h.connect_app(40007);
    CO_ASSERT_TRUE(stream);
    h.stack.reset();
    std::uint8_t buf[16];
    auto r = co_await stream->read(buf);
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error().message(), "network stack closed");
    stream.reset();  // its pcb is gone; nothing of lwIP is touched

    // A new stack can be made once the old one is gone, and only then.
    auto second = NetStack::create(ex);
    CO_ASSERT_TRUE(second);
    auto third = NetStack::create(ex);
    CO_ASSERT_TRUE(!third);
    EXPECT_EQ(third.error().kind, StackError::Kind::kAlreadyRunning);
  });
}

TEST(NetStack, DeliversDatagramsToEveryDestinationWithTrueAddresses) {
  struct Case {
    udp_ep from;
    udp_ep to;
  };
  const Case cases[] = {
      {{make_address("100.64.0.1"), 53001}, {make_address("8.8.8.8"), 53}},
      {{make_address("100.64.0.1"), 53002}, {make_address("1.2.3.4"), 443}},
      {{make_address("100.64.0.1"), 53003}, {make_address("198.18.3.4"), 9999}},
      {{make_address("fd00::1"), 53004}, {make_address("2001:db8::53"), 53}},
  };
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Harness h = Harness::make(ex);
    for (const Case& c : cases) {
      ByteVec payload = to_bytes("datagram to " + c.to.address().to_string());
      CO_ASSERT_TRUE(h.stack->input(udp_packet(c.from, c.to, payload)));
      auto d = co_await vorn::async::timeout(5s, h.datagrams.recv());
      CO_ASSERT_TRUE(d && *d);
      EXPECT_EQ((*d)->source, c.from);
      EXPECT_EQ((*d)->destination, c.to);
      EXPECT_EQ((*d)->payload, payload);
    }
  });
}

TEST(NetStack, SendsDatagramsFromAnySource) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Harness h = Harness::make(ex);
    const udp_ep app(make_address("100.64.0.1"), 53001);
    for (udp_ep from : {udp_ep(make_address("8.8.8.8"), 53), udp_ep(make_address("198.18.0.9"), 4443)}) {
      ByteVec payload = to_bytes("reply");
      CO_ASSERT_TRUE(h.stack->send_datagram(payload, from, app));
      auto raw = co_await vorn::async::timeout(5s, h.out.recv());
      CO_ASSERT_TRUE(raw && *raw);
      Parsed p = parse((*raw)->bytes());
      CO_ASSERT_TRUE(p.valid);
      EXPECT_EQ(p.proto, kProtoUdp);
      EXPECT_EQ(p.udp_src(), from);
      EXPECT_EQ(p.udp_dst(), app);
      EXPECT_EQ(p.payload, payload);
    }
    auto mixed = h.stack->send_datagram(ByteVec{1}, udp_ep(make_address("2001:db8::1"), 53), app);
    EXPECT_FALSE(mixed);
    auto big = h.stack->send_datagram(ByteVec(70000), udp_ep(make_address("8.8.8.8"), 53), app);
    EXPECT_FALSE(big);
  });
}

TEST(NetStack, DropsAndCountsWhatFullChannelsCannotTake) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    NetStackSettings s;
    s.output_channel_size = 2;
    s.udp_channel_size = 1;
    Harness h = Harness::make(ex, s);
    const udp_ep app(make_address("100.64.0.1"), 53001);
    const udp_ep far(make_address("8.8.8.8"), 53);
    // The sender learns of the drop; TCP keeps such a segment queued and sends it again.
    for (int i = 0; i < 5; ++i) {
      auto sent = h.stack->send_datagram(ByteVec{1, 2, 3}, far, app);
      EXPECT_EQ(bool(sent), i < 2);
      if (!sent) {
        EXPECT_EQ(sent.error().kind, StackError::Kind::kNoMemory);
      }
    }
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(h.stack->input(udp_packet(app, far, ByteVec{4})));
    NetStackDrops d = h.stack->drops();
    EXPECT_EQ(d.output, 3u);
    EXPECT_EQ(d.datagrams, 2u);
    EXPECT_EQ(h.out.size(), 2u);
    co_return;
  });
}

TEST(NetStack, DropsPacketsTooShortForAnIpHeader) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Harness h = Harness::make(ex);
    ByteVec v4 = udp_packet({make_address("100.64.0.1"), 1}, {make_address("8.8.8.8"), 53}, ByteVec{1});
    ByteVec v6 = udp_packet({make_address("fd00::1"), 1}, {make_address("2001:db8::1"), 53}, ByteVec{1});
    for (ByteVec b : {ByteVec{}, ByteVec{0x45}, ByteVec(v4.begin(), v4.begin() + 19),
                    ByteVec(v6.begin(), v6.begin() + 39)}) {
      EXPECT_TRUE(h.stack->input(b));
    }
    EXPECT_EQ(h.stack->drops().input, 4u);
    // A truncated packet with a whole header is lwIP's to drop.
    EXPECT_TRUE(h.stack->input(ByteVec(v4.begin(), v4.end() - 1)));
    auto d = co_await vorn::async::timeout(200ms, h.datagrams.recv());
    EXPECT_FALSE(d);
  });
}

}  // namespace
}  // namespace brimlet::netstack
