// Our client endpoint and connection against the in-memory ngtcp2 server, joined by a
// datagram pipe that can delay, lose, duplicate and reorder, all on one virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ferrule/proto/connection/streams/stream_handles.h"
#include "ferrule/proto/crypto/tls.h"
#include "ferrule/proto/endpoint.h"
#include "ferrule/proto/token_memory_cache.h"
#include "ngtcp2_server.h"
#include "vorn/peers/test_pki.h"

namespace ferrule::proto::test {

using namespace std::chrono_literals;

struct Faults {
  double loss = 0;     // each datagram, each direction
  double duplicate = 0;
  double reorder = 0;  // held back behind the next datagram
  uint64_t seed = 1;
  Duration delay{};    // one way, each direction
};

// One test PKI per test process: making certificates takes a moment.
inline vorn::peers::TestPki& pki() {
  static auto p = vorn::peers::TestPki::create();
  if (!p) throw std::runtime_error("test PKI: " + p.error());
  return *p;
}
inline const vorn::peers::StandardCerts& certs() {
  static auto c = pki().standard();
  if (!c) throw std::runtime_error("test certificates: " + c.error());
  return *c;
}

// Appends what has arrived on a stream to `out` (a byte vector or a string); true once the
// stream's end was reached.
template <class Out>
bool read_stream(Connection& conn, StreamId id, Out& out) {
  auto chunks = conn.recv_stream(id).read(true);
  if (!chunks) return false;
  bool end = false;
  for (;;) {
    auto c = chunks->next(SIZE_MAX);
    if (!c) break;
    if (!*c) {
      end = true;
      break;
    }
    out.insert(out.end(), (*c)->bytes.begin(), (*c)->bytes.end());
  }
  chunks->finalize();
  return end;
}

class Pipe {
 public:
  static inline const SocketAddr kServer = SocketAddr::v4({127, 0, 0, 1}, 4433);

  struct Options {
    Ngtcp2ServerOptions server;
    Faults faults;
    TransportConfig transport;
    std::vector<std::string> alpn = {"vorn-test"};
    std::string server_name = "127.0.0.1";
    bool connect = true;
  };

  explicit Pipe(Options o) : options_(std::move(o)), rng_(options_.faults.seed) {
    if (options_.server.cert_file.empty()) {
      options_.server.cert_file = certs().good.cert_file;
      options_.server.key_file = certs().good.key_file;
    }
    server = std::make_unique<Ngtcp2Server>(options_.server);
    auto verifier = crypto::TrustStoreVerifier::with_roots(pki().ca_pem());
    EXPECT_TRUE(verifier.has_value());
    auto tls = crypto::QuicClientConfig::create({options_.alpn, *verifier});
    EXPECT_TRUE(tls.has_value());
    client_config = std::make_unique<ClientConfig>(*tls);
    client_config->transport = std::make_shared<const TransportConfig>(options_.transport);
    client_config->token_store = std::make_shared<TokenMemoryCache>();
    EndpointConfig ec;
    ec.rng_seed = std::array<uint8_t, 32>{7};
    endpoint = std::make_unique<Endpoint>(std::make_shared<const EndpointConfig>(ec), false);
    if (options_.connect) connect();
  }

  void connect() {
    auto c = endpoint->connect(now, *client_config, kServer, options_.server_name);
    ASSERT_TRUE(c.has_value()) << c.error().to_string();
    handle = c->first;
    conn = std::move(c->second);
  }

  // Client datagrams now, unfaulted.
  std::vector<std::vector<uint8_t>> client_transmit() {
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < 100 && conn; ++i) {
      std::vector<uint8_t> buf;
      auto t = conn->poll_transmit(now, 10, buf);
      if (!t) break;
      const size_t seg = t->segment_size.value_or(t->size);
      for (size_t off = 0; off < t->size; off += seg) {
        out.emplace_back(buf.begin() + static_cast<ptrdiff_t>(off),
                         buf.begin() + static_cast<ptrdiff_t>(std::min(off + seg, t->size)));
      }
    }
    return out;
  }

  // A datagram from the server's address into our endpoint and on to the connection.
  void deliver_to_client(const std::vector<uint8_t>& d) {
    std::vector<uint8_t> buf;
    auto ev = endpoint->handle(now, kServer, std::nullopt, std::nullopt, BytesMut::copy_from(d), buf);
    if (!ev) return;
    if (auto* to = std::get_if<DatagramEvent::ToConnection>(&ev->value)) {
      if (conn && to->handle == handle) conn->handle_event(std::move(to->event));
    } else {
      client_responses.push_back(std::move(buf));
    }
    pump_events();
  }

  void pump_events() {
    if (!conn) return;
    while (auto e = conn->poll_endpoint_event()) {
      if (auto back = endpoint->handle_event(handle, std::move(*e))) conn->handle_event(std::move(*back));
    }
    while (auto e = conn->poll()) events.push_back(std::move(*e));
  }

  // One exchange in each direction through the faults; false when nothing moved.
  bool step() {
    bool moved = false;
    for (auto& d : fault(client_transmit(), to_server_held_)) {
      to_server_.push_back({now + options_.faults.delay, std::move(d)});
      moved = true;
    }
    moved |= arrive(to_server_, [&](const std::vector<uint8_t>& d) { server->receive(d, now); });
    for (auto& d : fault(server->flush(now), to_client_held_)) {
      to_client_.push_back({now + options_.faults.delay, std::move(d)});
      moved = true;
    }
    moved |= arrive(to_client_, [&](const std::vector<uint8_t>& d) { deliver_to_client(d); });
    pump_events();
    return moved;
  }

  // Advances the clock to the next timer of either side or the next arrival and runs it,
  // unless that lies beyond `until`: then the clock stops there.
  bool advance(std::optional<Instant> until = std::nullopt) {
    std::optional<Instant> next;
    auto take = [&](std::optional<Instant> t) {
      if (t && (!next || *t < *next)) next = t;
    };
    if (conn) take(conn->poll_timeout());
    take(server->expiry());
    if (!to_server_.empty()) take(to_server_.front().at);
    if (!to_client_.empty()) take(to_client_.front().at);
    if (!next) return false;
    if (until && *next > *until) {
      now = std::max(now, *until);
      return false;
    }
    now = std::max(now, *next);
    if (conn) conn->handle_timeout(now);
    server->handle_expiry(now);
    pump_events();
    return true;
  }

  // Steps and advances time until `done` holds or `limit` of virtual time has passed.
  bool run_until(const std::function<bool()>& done, Duration limit = 60s) {
    const Instant end = now + limit;
    for (int i = 0; i < 1'000'000 && now <= end; ++i) {
      if (done()) return true;
      if (!step() && !advance(end)) return done();
    }
    return done();
  }

  bool connected() const {
    for (const auto& e : events) {
      if (std::holds_alternative<event::Connected>(e)) return true;
    }
    return false;
  }
  bool has_event(size_t index) const {
    for (const auto& e : events) {
      if (e.index() == index) return true;
    }
    return false;
  }
  std::optional<ConnectionError> lost() const {
    for (const auto& e : events) {
      if (const auto* l = std::get_if<event::ConnectionLost>(&e)) return l->reason;
    }
    return std::nullopt;
  }

  void client_send_datagram(std::vector<uint8_t> payload) {
    auto& d = conn->datagrams();
    d.outgoing_total += payload.size();
    d.outgoing.push_back(Bytes(std::move(payload)));
  }

  Instant now = Instant{} + 1000s;
  std::unique_ptr<Ngtcp2Server> server;
  std::unique_ptr<ClientConfig> client_config;
  std::unique_ptr<Endpoint> endpoint;
  ConnectionHandle handle;
  std::unique_ptr<Connection> conn;
  std::vector<Event> events;
  std::vector<std::vector<uint8_t>> client_responses;  // stateless resets our endpoint sent

 private:
  struct InFlight {
    Instant at;  // arrival
    std::vector<uint8_t> bytes;
  };

  // Hands over what has arrived by now (the delay is the same for all, so the queue is in
  // arrival order); whether anything did.
  template <class F>
  bool arrive(std::deque<InFlight>& q, F&& deliver) {
    bool any = false;
    while (!q.empty() && q.front().at <= now) {
      InFlight d = std::move(q.front());
      q.pop_front();
      deliver(d.bytes);
      any = true;
    }
    return any;
  }

  std::vector<std::vector<uint8_t>> fault(std::vector<std::vector<uint8_t>> in,
                                          std::deque<std::vector<uint8_t>>& held) {
    std::vector<std::vector<uint8_t>> out;
    std::uniform_real_distribution<double> u(0, 1);
    for (auto& d : in) {
      if (u(rng_) < options_.faults.loss) continue;
      if (u(rng_) < options_.faults.duplicate) out.push_back(d);
      if (u(rng_) < options_.faults.reorder) {
        held.push_back(std::move(d));
        continue;
      }
      out.push_back(std::move(d));
      while (!held.empty()) {
        out.push_back(std::move(held.front()));
        held.pop_front();
      }
    }
    // Nothing held back forever: a late datagram still arrives, one round later.
    if (in.empty()) {
      while (!held.empty()) {
        out.push_back(std::move(held.front()));
        held.pop_front();
      }
    }
    return out;
  }

  Options options_;
  std::mt19937_64 rng_;
  std::deque<std::vector<uint8_t>> to_server_held_;
  std::deque<std::vector<uint8_t>> to_client_held_;
  std::deque<InFlight> to_server_;
  std::deque<InFlight> to_client_;
};

}  // namespace ferrule::proto::test
