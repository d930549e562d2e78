// Our client against an independent QUIC implementation: Debian's ngtcp2 example HTTP/3
// server (gtlsserver), run as a black box on loopback with the test PKI's certificates.
// Downloads are checked byte for byte, also through a lossy, reordering path.
#include <gtest/gtest.h>

#include "support/fixture.h"
#include "support/gtls_server.h"
#include "support/h3.h"
#include "vorn/peers/lossy_relay.h"

namespace ferrule::test {
namespace {

using h3::H3Session;
using vorn::peers::Impairment;
using vorn::peers::LossyRelay;

// Each name is fetched and compared with server.content(name); the sizes run from a single byte up
// to 3,000,000 bytes.
const std::vector<std::pair<std::string, size_t>> kFiles = {
    {"one", 1}, {"small", 1200}, {"medium", 100'000}, {"large", 3'000'000},
};
// Bodies the server generates: an empty one, and one of 64 KiB.
const std::vector<std::string> kGenerated = {"0", "65536"};

// tx_loss and rx_loss are handed to the server as its own drop rates, zero by default for a clean
// path. A server that fails to start throws with its error text, so the test stops before run().
std::unique_ptr<GtlsServer> start_server(const vorn::peers::CertFiles& cert, double tx_loss = 0,
                                         double rx_loss = 0) {
  GtlsServerOptions o;
  o.cert_file = cert.cert_file;
  o.key_file = cert.key_file;
  o.files = kFiles;
  o.tx_loss = tx_loss;
  o.rx_loss = rx_loss;
  auto server = GtlsServer::start(std::move(o));
  if (!server) throw std::runtime_error(server.error());
  return std::move(*server);
}

// A handshake that may take several probe timeouts on a lossy path.
asio::awaitable<vorn::Result<Connection, ConnectionError>> connect_h3(Endpoint& ep, proto::SocketAddr remote) {
  auto connecting = ep.connect(remote, "127.0.0.1");
  if (!connecting) throw std::runtime_error("connect: " + connecting.error().to_string());
  // connect() refusing outright is thrown, while a handshake that ends in an error is returned for
  // the caller to inspect; the 60 s limit only catches a hang.
  auto r = co_await vorn::async::timeout(60s, std::move(*connecting).wait());
  // A timeout is the one handshake outcome turned into an exception; a failed handshake still
  // arrives in *r.
  if (!r) throw std::runtime_error("handshake timed out");
  co_return std::move(*r);
}

// Downloads `name` and checks status and every byte; the failure, if any.
asio::awaitable<std::string> download(const H3Session& h3, const GtlsServer& server, std::string name) {
  auto r = co_await h3.get(server.authority(), "/" + name);
  if (!r) co_return name + ": " + r.error();
  // Status, size and content are checked in that order, so a short body reports its byte count
  // rather than only that it differs.
  if (r->status != 200) co_return name + ": status " + std::to_string(r->status);
  const std::vector<uint8_t> want = server.content(name);
  if (r->body_bytes != want.size()) {
    co_return name + ": " + std::to_string(r->body_bytes) + " bytes, want " + std::to_string(want.size());
  }
  if (r->body != want) co_return name + ": content differs";
  // An empty string means success, which is why callers compare with "".
  co_return std::string();
}

// Runs the downloads of `names` at once on one connection; the failures.
asio::awaitable<std::vector<std::string>> download_all(const H3Session& h3, const GtlsServer& server,
                                                       std::vector<std::string> names) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<vorn::async::JoinHandle<std::string>> tasks;
  // Every download is spawned before any is joined, so all run concurrently on the one H3Session;
  // each task is named after its file.
  for (const std::string& name : names) tasks.push_back(vorn::async::spawn(ex, download(h3, server, name), name));
  std::vector<std::string> failures;
  for (auto& t : tasks) {
    auto r = co_await t.join();
    // The task itself failed to complete, so its join error's message stands in for a download
    // result.
    if (!r) {
      failures.push_back(r.error().message());
    } else if (!r->empty()) {
      failures.push_back(*r);
    }
  }
  co_return failures;
}

TEST(GtlsServer, DownloadsOfEverySizeWithTheCertificateVerified) {
  auto server = start_server(certs().good);
  run([](const GtlsServer& server) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Endpoint ep = client_endpoint(ex, client_config({"h3"}));
    auto conn = co_await connect_h3(ep, loopback(server.port()));
    CO_ASSERT_TRUE(conn.has_value());
    // The negotiated protocol must be the "h3" the client offered.
    auto alpn = conn->handshake_data();
    CO_ASSERT_TRUE(alpn.has_value() && alpn->protocol.has_value());
    EXPECT_EQ(alpn->protocol->as_string_view(), "h3");

    H3Session h3(*conn);
    auto started = co_await h3.start();
    CO_ASSERT_TRUE(started.has_value());
    // These downloads run one after another, each awaited before the next request.
    for (const auto& [name, size] : kFiles) {
      EXPECT_EQ(co_await download(h3, server, name), "");
    }
    for (const std::string& name : kGenerated) {
      EXPECT_EQ(co_await download(h3, server, name), "");
    }
    // An unknown path must answer 404 without closing the connection, which the check on
    // close_reason() confirms.
    auto missing = co_await h3.get(server.authority(), "/missing");
    CO_ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->status, 404);
    EXPECT_FALSE(conn->close_reason().has_value());
  }(*server));
}

// On a multi-threaded runtime, as the local service runs its connections.
TEST(GtlsServer, SeveralStreamsAtOnce) {
  auto server = start_server(certs().good);
  run_multi([](const GtlsServer& server) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Endpoint ep = client_endpoint(ex, client_config({"h3"}));
    auto conn = co_await connect_h3(ep, loopback(server.port()));
    CO_ASSERT_TRUE(conn.has_value());
    H3Session h3(*conn);
    CO_ASSERT_TRUE((co_await h3.start()).has_value());
    std::vector<std::string> names;
    // 4 rounds of 3 names plus "large" give 13 concurrent requests, several for the same path.
    for (int round = 0; round < 4; ++round) {
      for (const char* name : {"one", "small", "medium"}) names.emplace_back(name);
    }
    names.emplace_back("large");
    const std::vector<std::string> failures = co_await download_all(h3, server, names);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
  }(*server), 2);
}

TEST(GtlsServer, HandshakeFailsOnACertificateOrProtocolTheClientRefuses) {
  struct Case {
    const char* name;
    const vorn::peers::CertFiles* cert;
    std::vector<std::string> alpn;
    bool by_peer;  // the server ends the handshake, not our verifier
    uint8_t alert;
  };
  // The first three cases are refused by the client's own verifier, which raises a TransportError
  // carrying crypto(42). In the last, the server closes with crypto(120) because no offered
  // protocol matches.
  const Case cases[] = {
      {"certificate for another name", &certs().wrong_name, {"h3"}, false, 42},
      {"expired certificate", &certs().expired, {"h3"}, false, 42},
      {"certificate from an unknown issuer", &certs().self_signed, {"h3"}, false, 42},
      {"no common application protocol", &certs().good, {"vornvpn"}, true, 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case, started with that case's certificate.
    auto server = start_server(*c.cert);
    run([](uint16_t port, const Case& c) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      Endpoint ep = client_endpoint(ex, client_config(c.alpn));
      // The handshake ends with the reason, well before any timeout.
      auto conn = co_await connect_h3(ep, loopback(port));
      CO_ASSERT_FALSE(conn.has_value());
      const proto::Code want = proto::Code::crypto(c.alert);
      // by_peer picks which error variant must hold the code: a ConnectionClose received from the
      // server or a TransportError raised locally.
      if (c.by_peer) {
        const auto* close = conn.error().get_if<proto::ConnectionClose>();
        CO_ASSERT_TRUE(close != nullptr);
        EXPECT_EQ(close->error_code, want) << conn.error().to_string();
      } else {
        const auto* local = conn.error().get_if<proto::TransportError>();
        CO_ASSERT_TRUE(local != nullptr);
        EXPECT_EQ(local->code, want) << conn.error().to_string();
      }
    }(server->port(), c));
  }
}

// Lost, reordered and duplicated datagrams in both directions, from the handshake on: every
// download still arrives whole and in order.
TEST(GtlsServer, DownloadsSurviveLossAndReordering) {
  struct Case {
    const char* name;
    double server_tx_loss, server_rx_loss;  // the server's own knobs
    std::optional<Impairment> path;         // a spoiling relay in between
  };
  // The same impairment is applied in both directions, since it is passed twice to
  // LossyRelay::start.
  const Impairment spoiled{.loss = 0.03, .reorder = 0.2, .duplicate = 0.03};
  const Case cases[] = {
      {"server drops 10% out, 5% in", 0.10, 0.05, std::nullopt},
      {"relay drops, reorders and duplicates", 0, 0, spoiled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = start_server(certs().good, c.server_tx_loss, c.server_rx_loss);
    std::unique_ptr<LossyRelay> relay;
    // Without a relay the client dials the server directly; with one it dials the relay's port and
    // the relay forwards to the server.
    proto::SocketAddr target = loopback(server->port());
    if (c.path) {
      auto r = LossyRelay::start(vorn::peers::RelayEndpoints::to("127.0.0.1", server->port()), *c.path, *c.path);
      ASSERT_TRUE(r.has_value()) << r.error();
      relay = std::move(*r);
      target = loopback(relay->port());
    }
    run([](const GtlsServer& server, proto::SocketAddr target) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      Endpoint ep = client_endpoint(ex, client_config({"h3"}));
      auto conn = co_await connect_h3(ep, target);
      CO_ASSERT_TRUE(conn.has_value());
      H3Session h3(*conn);
      CO_ASSERT_TRUE((co_await h3.start()).has_value());
      // Includes a duplicated "medium" and the empty generated body "0" alongside the largest
      // file.
      std::vector<std::string> names = {"large", "medium", "medium", "small", "one", "0"};
      const std::vector<std::string> failures = co_await download_all(h3, server, std::move(names));
      EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    }(*server, target));
    // Each counter must be non-zero, so the case fails if the relay never actually dropped, held
    // or duplicated a datagram.
    if (relay) {
      EXPECT_GT(relay->counters().dropped.load(), 0u);
      EXPECT_GT(relay->counters().held.load(), 0u);
      EXPECT_GT(relay->counters().duplicated.load(), 0u);
    }
  }
}

}  // namespace
}  // namespace ferrule::test
