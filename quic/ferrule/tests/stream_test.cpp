/*
 * Exercises QUIC streams against the test API server. It covers a framed request and its answer on
 * one bidirectional stream, flow control on a large answer, and early-end and reset errors from
 * each read call. It also covers size-limited reads of server pushes, STOP_SENDING when a stream
 * is dropped unread or stopped, and chunk offsets. Each test scripts the server's answers through
 * Session, runs its body inside with_connection, and closes with kDone as the reason.
 */
#include <gtest/gtest.h>

#include "support/connected.h"
#include "support/fixture.h"

namespace ferrule::test {
namespace {

using vorn::peers::Answer;

const std::vector<uint8_t> kDone = {'d', 'o', 'n', 'e'};

// Views the string's bytes without copying, so the span is valid only while s lives; temporaries
// passed here last until the end of the full expression, co_await included.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A connection to an API server that answers VPN_NODES requests with `answers`.
struct Session {
  std::unique_ptr<vorn::peers::ApiServer> server;
  explicit Session(std::vector<Answer> answers = {}) : server(api_server()) {
    // An empty list leaves the server unscripted rather than scripting it with no answers.
    if (!answers.empty()) server->script(vorn::VPN_NODES, std::move(answers));
  }
};

// Opens a bidirectional stream and writes one framed request with id "r". It finishes the send
// side unless finish is false, and throws on any failure, so tests only see working streams.
asio::awaitable<std::pair<SendStream, RecvStream>> request_stream(const Connection& conn, bool finish = true,
                                                                   vorn::MessageType type = vorn::VPN_NODES) {
  auto streams = co_await conn.open_bi();
  if (!streams) throw std::runtime_error(streams.error().to_string());
  auto& [send, recv] = *streams;
  const std::string req = frame(message(type, "r"));
  if (!co_await send.write_all(bytes(req))) throw std::runtime_error("write failed");
  if (finish && !send.finish()) throw std::runtime_error("finish failed");
  co_return std::move(*streams);
}

TEST(Streams, RequestAndAnswerOnOneStream) {
  Session s;
  run(with_connection(s.server->port(), [](Endpoint&, Connection& conn) -> asio::awaitable<void> {
    auto streams = co_await conn.open_bi();
    CO_ASSERT_TRUE(streams.has_value());
    auto& [send, recv] = *streams;
    // A zero-length write is accepted as a success.
    EXPECT_TRUE((co_await send.write_all({})).has_value());
    const std::string req = frame(message(vorn::VPN_NODES, "abc"));
    // In two steps, one of them without a copy.
    CO_ASSERT_TRUE((co_await send.write_all(bytes(req.substr(0, 3)))).has_value());
    CO_ASSERT_TRUE((co_await send.write_chunk(proto::Bytes::copy_from(req.substr(3)))).has_value());
    CO_ASSERT_TRUE(send.finish().has_value());
    // A second finish fails with the closed-stream error, and writes after finish fail the same
    // way.
    auto again = send.finish();
    CO_ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().to_string(), "closed stream");
    auto w = co_await send.write_all(bytes("x"));
    CO_ASSERT_FALSE(w.has_value());
    EXPECT_TRUE(w.error().is<WriteError::ClosedStream>());

    // The 1 MiB limit is far above this answer. The reply is framed, so its first 4 bytes are the
    // length prefix, which is skipped when parsing.
    auto answer = co_await recv.read_to_end(1 << 20);
    CO_ASSERT_TRUE(answer.has_value());
    CO_ASSERT_TRUE(answer->size() >= 4);
    vorn::PbMessage reply;
    CO_ASSERT_TRUE(reply.ParseFromArray(answer->data() + 4, static_cast<int>(answer->size() - 4)));
    EXPECT_EQ(reply.request_id(), "abc");
    // Read to the end: later reads say so without touching the connection.
    auto end = co_await recv.read_chunk();
    CO_ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
    conn.close(VarInt::from_u32(0), kDone);
  }));
}

TEST(Streams, LargeAnswerComesThroughFlowControl) {
  Answer big = Answer::reply();
  big.pad_to = 3'000'000;
  Session s({big});
  proto::TransportConfig t;
  // 3,000,000 bytes against a 65,536-byte window is about 46 windows, so the reader must grant
  // credit again and again.
  t.stream_receive_window = VarInt::from_u32(64 * 1024);  // many rounds of credit
  run(with_connection(s.server->port(), api_client_config(t), [](Endpoint&, Connection& conn) -> asio::awaitable<void> {
    auto reply = co_await exchange(conn, message(vorn::VPN_NODES, "big"));
    CO_ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->ByteSizeLong(), 3'000'000u);
    EXPECT_EQ(reply->request_id(), "big");
    conn.close(VarInt::from_u32(0), kDone);
  }));
}

TEST(Streams, ReadExactReportsAnEarlyEnd) {
  Answer raw = Answer::of(Answer::Kind::kRaw);
  raw.raw = "abc";
  Session s({raw});
  run(with_connection(s.server->port(), [](Endpoint&, Connection& conn) -> asio::awaitable<void> {
    auto [send, recv] = co_await request_stream(conn);
    // One byte more than the three the server sends, so read_exact meets the end early, yet the
    // three bytes still land in buf.
    uint8_t buf[4];
    auto r = co_await recv.read_exact(buf);
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().debug_string(), "FinishedEarly(3)");
    EXPECT_EQ(r.error().to_string(), "stream finished early (3 bytes read)");
    EXPECT_EQ(std::string(buf, buf + 3), "abc");
    conn.close(VarInt::from_u32(0), kDone);
  }));
}

// Ending cleanly after a reset would hand a reader truncated data as if it were whole.
TEST(Streams, AResetStreamKeepsReportingTheReset) {
  Answer reset = Answer::of(Answer::Kind::kReset);
  reset.reset_code = 7;
  Session s({reset});
  run(with_connection(s.server->port(), [](Endpoint&, Connection& conn) -> asio::awaitable<void> {
    auto [send, recv] = co_await request_stream(conn);
    for (int i = 0; i < 2; ++i) {
      auto r = co_await recv.read_chunk();
      CO_ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), "stream reset by peer: error 7");
    }
    uint8_t buf[4];
    auto exact = co_await recv.read_exact(buf);
    CO_ASSERT_FALSE(exact.has_value());
    EXPECT_EQ(exact.error().to_string(), "stream reset by peer: error 7");
    // read_to_end wraps the same reset as a ReadError, so its text gains the "read error: "
    // prefix.
    auto all = co_await recv.read_to_end(100);
    CO_ASSERT_FALSE(all.has_value());
    EXPECT_EQ(all.error().to_string(), "read error: stream reset by peer: error 7");
    conn.close(VarInt::from_u32(0), kDone);
  }));
}

TEST(Streams, PushesAreReadToTheEndWithinALimit) {
  Session s;
  run(with_connection(*s.server, [](vorn::peers::ApiServer& server, Connection& conn) -> asio::awaitable<void> {
    vorn::PbMessage push = message(vorn::VPN_NODES, "");
    // size is the exact serialized size of one push: a limit of size reads the first push whole,
    // and size - 1 makes the second fail as too long.
    const size_t size = push.ByteSizeLong();
    CO_ASSERT_TRUE(server.push(push));
    CO_ASSERT_TRUE(server.push(push));

    auto first = co_await conn.accept_uni();
    CO_ASSERT_TRUE(first.has_value());
    auto whole = co_await first->read_to_end(size);
    CO_ASSERT_TRUE(whole.has_value());
    vorn::PbMessage got;
    EXPECT_TRUE(got.ParseFromArray(whole->data(), static_cast<int>(whole->size())));
    EXPECT_EQ(got.type(), vorn::VPN_NODES);

    auto second = co_await conn.accept_uni();
    CO_ASSERT_TRUE(second.has_value());
    auto cut = co_await second->read_to_end(size - 1);
    CO_ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().to_string(), "stream too long");
    conn.close(VarInt::from_u32(0), kDone);
  }));
}

TEST(Streams, DroppingAnUnreadStreamAsksThePeerToStop) {
  Session s({Answer::of(Answer::Kind::kNone)});
  run(with_connection(s.server->port(), [](Endpoint&, Connection& conn) -> asio::awaitable<void> {
    {
      // The streams leave scope unread at the end of this block, and that drop alone must send one
      // STOP_SENDING.
      auto streams = co_await request_stream(conn);
    }
    // The frame goes out asynchronously after the drop, so the stats are polled instead of read
    // once.
    EXPECT_TRUE(co_await eventually([&] { return conn.stats().frame_tx.stop_sending == 1; }));

    // Streams read to their end: dropping them sends nothing more.
    for (int i = 0; i < 2; ++i) {
      // CLIENT_CONFIG is not scripted here, unlike the kNone answer set for VPN_NODES, so these
      // streams get an answer that can be read to its end.
      auto [send, recv] = co_await request_stream(conn, true, vorn::CLIENT_CONFIG);
      CO_ASSERT_TRUE((co_await recv.read_to_end(1 << 20)).has_value());
    }
    // Still one: only the unread stream dropped earlier counts.
    EXPECT_EQ(conn.stats().frame_tx.stop_sending, 1u);
    conn.close(VarInt::from_u32(0), kDone);
  }));
}

TEST(Streams, StopAndReadChunksWithTheirOffsets) {
  Answer big = Answer::reply();
  big.pad_to = 100'000;
  Session s({big});
  run(with_connection(s.server->port(), [](Endpoint&, Connection& conn) -> asio::awaitable<void> {
    auto [send, recv] = co_await request_stream(conn);
    uint64_t next = 0;
    auto first = co_await recv.read_chunk(1000);
    CO_ASSERT_TRUE(first.has_value() && first->has_value());
    // Offsets count from the stream start: the first chunk is at 0 and the second is right after
    // the first chunk's bytes.
    EXPECT_EQ((*first)->offset, next);
    EXPECT_LE((*first)->bytes.size(), 1000u);
    next += (*first)->bytes.size();
    auto second = co_await recv.read_chunk(1000);
    CO_ASSERT_TRUE(second.has_value() && second->has_value());
    EXPECT_EQ((*second)->offset, next);

    // After stop, reads report the end of the stream instead of an error, and a second stop fails.
    CO_ASSERT_TRUE(recv.stop(VarInt::from_u32(9)).has_value());
    auto after = co_await recv.read_chunk();
    CO_ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->has_value());
    EXPECT_FALSE(recv.stop(VarInt::from_u32(9)).has_value());
    EXPECT_TRUE(co_await eventually([&] { return conn.stats().frame_tx.stop_sending == 1; }));
    conn.close(VarInt::from_u32(0), kDone);
  }));
}

}  // namespace
}  // namespace ferrule::test
