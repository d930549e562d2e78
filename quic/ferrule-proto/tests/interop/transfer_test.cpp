// Bulk transfers between our client and the in-memory ngtcp2 server over a long, lossy
// link (25 ms each way, 10 % and 30 % of the datagrams lost in both directions): downloads
// and uploads of 8 MiB with each of our congestion controllers, checked byte for byte. The
// virtual clock makes the slow cases (Cubic at 30 % loss needs minutes of link time) cost
// only the packets.
#include <gtest/gtest.h>

#include "ferrule/proto/congestion/brutal.h"
#include "ferrule/proto/congestion/cubic.h"
#include "ferrule/proto/connection/streams/stream_handles.h"
#include "pipe.h"

namespace ferrule::proto::test {
namespace {

constexpr size_t kBody = 8u << 20;
constexpr Duration kOneWay = 25ms;
// Link time a transfer may take; far more than the slowest case needs.
constexpr Duration kTransferLimit = 3600s;

enum class Direction { kDownload, kUpload };
enum class Cc { kBrutal, kCubic };

struct Case {
  const char* name;
  Direction direction;
  double loss;
  Cc cc;
  uint64_t seed;
};

std::vector<uint8_t> body(uint64_t seed) {
  std::vector<uint8_t> b(kBody);
  std::mt19937_64 g(seed);
  for (size_t i = 0; i < b.size(); i += 8) {
    const uint64_t v = g();
    for (size_t k = 0; k < 8 && i + k < b.size(); ++k) b[i + k] = static_cast<uint8_t>(v >> (8 * k));
  }
  return b;
}

TransportConfig transport(Cc cc) {
  TransportConfig t;
  if (cc == Cc::kBrutal) {
    // The tunnel's default upload rate, 100 Mbit/s.
    t.congestion_controller =
        std::make_shared<congestion::BrutalConfig>(std::make_shared<congestion::RateCell>(12'500'000));
  } else {
    t.congestion_controller = std::make_shared<congestion::CubicConfig>();
  }
  return t;
}

bool server_finished(const Pipe& p, StreamId id) {
  const auto& fin = p.server->finished_streams();
  return std::find(fin.begin(), fin.end(), static_cast<int64_t>(id.value())) != fin.end();
}

// Writes `data` on the stream as credit allows, then its end; true once all was taken.
bool write_some(Connection& conn, StreamId id, const std::vector<uint8_t>& data, size_t& sent) {
  if (sent == data.size()) return true;
  auto n = conn.send_stream(id).write(std::span(data).subspan(sent));
  if (n) sent += *n;
  if (sent < data.size()) return false;
  EXPECT_TRUE(conn.send_stream(id).finish().has_value());
  return true;
}

TEST(Transfer, EightMibBothWaysOverALongLossyLink) {
  const Case cases[] = {
      {"download, 10% loss, Brutal", Direction::kDownload, 0.10, Cc::kBrutal, 31},
      {"download, 10% loss, Cubic", Direction::kDownload, 0.10, Cc::kCubic, 32},
      {"download, 30% loss, Brutal", Direction::kDownload, 0.30, Cc::kBrutal, 33},
      {"download, 30% loss, Cubic", Direction::kDownload, 0.30, Cc::kCubic, 34},
      {"upload, 10% loss, Brutal", Direction::kUpload, 0.10, Cc::kBrutal, 35},
      {"upload, 10% loss, Cubic", Direction::kUpload, 0.10, Cc::kCubic, 36},
      {"upload, 30% loss, Brutal", Direction::kUpload, 0.30, Cc::kBrutal, 37},
      {"upload, 30% loss, Cubic", Direction::kUpload, 0.30, Cc::kCubic, 38},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe::Options o;
    o.faults = Faults{.loss = c.loss, .seed = c.seed, .delay = kOneWay};
    o.transport = transport(c.cc);
    Pipe p(o);
    ASSERT_TRUE(p.run_until([&] { return p.connected() && p.server->handshake_completed(); }, 300s));
    const std::vector<uint8_t> data = body(c.seed);
    auto id = p.conn->open_stream(Dir::kBi);
    ASSERT_TRUE(id.has_value());

    if (c.direction == Direction::kUpload) {
      size_t sent = 0;
      ASSERT_TRUE(p.run_until([&] { return write_some(*p.conn, *id, data, sent) && server_finished(p, *id); },
                              kTransferLimit));
      EXPECT_TRUE(p.server->stream_data().at(static_cast<int64_t>(id->value())) == data);
    } else {
      const std::vector<uint8_t> request = {'g', 'e', 't'};
      size_t sent = 0;
      ASSERT_TRUE(p.run_until([&] { return write_some(*p.conn, *id, request, sent) && server_finished(p, *id); },
                              300s));
      p.server->write_stream(static_cast<int64_t>(id->value()), data, true);
      std::vector<uint8_t> received;
      received.reserve(kBody);
      ASSERT_TRUE(p.run_until([&] { return read_stream(*p.conn, *id, received); }, kTransferLimit));
      EXPECT_TRUE(received == data) << received.size() << " bytes received";
    }
    EXPECT_FALSE(p.lost().has_value()) << p.lost()->to_string();
    EXPECT_FALSE(p.server->failure().has_value());
    // Our own sending went through the loss as well (downloads only send ACKs).
    if (c.direction == Direction::kUpload) {
      EXPECT_GT(p.conn->stats().path.lost_packets, 0u);
    }
  }
}

}  // namespace
}  // namespace ferrule::proto::test
