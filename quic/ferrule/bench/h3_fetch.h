// What the download benchmarks' client does: connects to an HTTP/3 server on loopback and
// fetches one path, discarding the body but checking it on the way (gtlsserver's generated
// bodies are zero bytes), as cheaply as reading it can be.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "ferrule/connection.h"
#include "ferrule/endpoint.h"
#include "ferrule/proto/crypto/tls.h"
#include "support/h3.h"
#include "vorn/async/time.h"
#include "vorn/result.h"

namespace ferrule::bench {

// Counts a body and notes whether it held anything but zero bytes.
struct ZeroBody {
  uint64_t bytes = 0;
  bool all_zero = true;

  void operator()(std::span<const uint8_t> piece) {
    bytes += piece.size();
    if (!all_zero || piece.empty()) return;
    // All zero when the first byte is and every byte equals the one before it: the
    // library's vectorised compare checks a piece far faster than a loop of ours.
    all_zero = piece[0] == 0 && std::memcmp(piece.data(), piece.data() + 1, piece.size() - 1) == 0;
  }
};

// Client settings with ALPN "h3" that trust the CA in `ca_pem`.
inline vorn::Result<proto::ClientConfig, std::string> h3_client_config(const std::string& ca_pem) {
  auto verifier = proto::crypto::TrustStoreVerifier::with_roots(ca_pem);
  if (!verifier) return vorn::err(std::string("CA certificate not usable"));
  auto tls = proto::crypto::QuicClientConfig::create({{"h3"}, *verifier});
  if (!tls) return vorn::err(std::string("TLS client settings"));
  return proto::ClientConfig(*tls);
}

inline asio::awaitable<vorn::Result<Connection, std::string>> connect_h3(Endpoint& ep, proto::SocketAddr server) {
  auto connecting = ep.connect(server, "127.0.0.1");
  if (!connecting) co_return vorn::err("connect: " + connecting.error().to_string());
  auto conn = co_await vorn::async::timeout(std::chrono::seconds(10), std::move(*connecting).wait());
  if (!conn) co_return vorn::err(std::string("handshake timed out"));
  if (!*conn) co_return vorn::err("handshake: " + conn->error().to_string());
  co_return std::move(**conn);
}

struct Fetched {
  int status = 0;
  ZeroBody body;
};

// GET `path`; the body is checked and dropped piece by piece.
inline asio::awaitable<vorn::Result<Fetched, std::string>> fetch(const test::h3::H3Session& h3,
                                                                 const std::string& authority,
                                                                 const std::string& path) {
  Fetched f;
  auto r = co_await h3.get(authority, path, /*keep_body=*/false,
                           [&f](std::span<const uint8_t> piece) { f.body(piece); });
  if (!r) co_return vorn::err(r.error());
  f.status = r->status;
  co_return f;
}

}  // namespace ferrule::bench
