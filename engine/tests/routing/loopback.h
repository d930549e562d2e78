// Loopback fixtures for the routing tests: connected TCP pairs, listeners that never answer,
// ports that refuse, and whole-stream reads and writes.
#pragma once

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "brimlet/proxy/tcp_stream.h"

namespace brimlet::testing {

using asio::ip::tcp;

inline const asio::ip::address& localhost() {
  static const asio::ip::address a = asio::ip::make_address("127.0.0.1");
  return a;
}

// A client socket and the accepted end of its connection.
struct TcpPair {
  tcp::socket client;
  tcp::socket server;
};

inline asio::awaitable<TcpPair> tcp_pair() {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(localhost(), 0));
  tcp::socket client(ex);
  auto accepted = co_await (acceptor.async_accept(asio::use_awaitable) &&
                            client.async_connect(acceptor.local_endpoint(), asio::use_awaitable));
  co_return TcpPair{std::move(client), std::move(accepted)};
}

// A listener whose accept queue is full: connects to it are never answered.
class BlackholeListener {
 public:
  explicit BlackholeListener(const asio::any_io_executor& ex,
                             const asio::ip::address& at = localhost(), std::uint16_t port = 0)
      : acceptor_(ex), filler_(ex) {
    acceptor_.open(at.is_v4() ? tcp::v4() : tcp::v6());
    acceptor_.bind(tcp::endpoint(at, port));
    acceptor_.listen(0);
    filler_.connect(acceptor_.local_endpoint());
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

 private:
  tcp::acceptor acceptor_;
  tcp::socket filler_;
};

// A loopback port that nothing listens on.
inline std::uint16_t refused_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(localhost(), 0));
  std::uint16_t port = a.local_endpoint().port();
  return port;  // closed when `a` goes
}

inline std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed = 7) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Reads until end of stream.
inline asio::awaitable<std::vector<std::uint8_t>> read_to_end(tcp::socket& s) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(
        asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec) break;
  }
  co_return out;
}

// Reads exactly n bytes (fewer only when the stream ends first).
inline asio::awaitable<std::vector<std::uint8_t>> read_exactly(tcp::socket& s, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(out),
                                             asio::experimental::as_tuple(asio::use_awaitable));
  out.resize(got);
  co_return out;
}

inline asio::awaitable<void> write_all(tcp::socket& s, const std::vector<std::uint8_t>& data) {
  co_await asio::async_write(s, asio::buffer(data), asio::use_awaitable);
}

inline std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace brimlet::testing
