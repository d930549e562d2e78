// Our client as a command: fetches one path from an HTTP/3 server and exits, so that a whole
// process can be timed beside gtlsclient fetching the same path. The body is checked (for
// gtlsserver's generated bodies: zero bytes) and dropped.
//
//   ferrule_bench_fetch --ca=CA.pem 127.0.0.1 PORT /67108864
//
// Prints one line: "status 200 bytes 67108864 zero 1 handshake_ms .. transfer_ms .. close_ms ..",
// where close_ms is the close drain (three probe timeouts) after the transfer. Exits 0 when the
// status was 200.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "ferrule/endpoint.h"
#include "h3_fetch.h"
#include "vorn/async/runtime.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

asio::awaitable<int> run(std::string ca_pem, ferrule::proto::SocketAddr server, std::string path) {
  auto config = ferrule::bench::h3_client_config(ca_pem);
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().c_str());
    co_return 2;
  }
  auto ex = co_await asio::this_coro::executor;
  auto ep = ferrule::Endpoint::client_with_udp_config(ex, ferrule::proto::SocketAddr::v4({127, 0, 0, 1}, 0), false);
  if (!ep) {
    std::fprintf(stderr, "endpoint: %s\n", ep.error().to_string().c_str());
    co_return 2;
  }
  ep->set_default_client_config(std::move(*config));
  const auto start = Clock::now();
  auto conn = co_await ferrule::bench::connect_h3(*ep, server);
  if (!conn) {
    std::fprintf(stderr, "%s\n", conn.error().c_str());
    co_return 2;
  }
  const auto connected = Clock::now();
  vorn::Result<ferrule::bench::Fetched, std::string> fetched = vorn::err(std::string());
  {
    ferrule::test::h3::H3Session h3(*conn);
    if (auto started = co_await h3.start(); !started) {
      std::fprintf(stderr, "%s\n", started.error().c_str());
      co_return 2;
    }
    fetched = co_await ferrule::bench::fetch(h3, server.to_string(), path);
  }
  const auto transferred = Clock::now();
  // The session closed the connection; its drain ends the endpoint's last connection.
  co_await ep->wait_idle();
  const auto drained = Clock::now();
  if (!fetched) {
    std::fprintf(stderr, "%s\n", fetched.error().c_str());
    co_return 2;
  }
  std::printf("status %d bytes %llu zero %d handshake_ms %.3f transfer_ms %.3f close_ms %.3f\n", fetched->status,
              static_cast<unsigned long long>(fetched->body.bytes), fetched->body.all_zero ? 1 : 0,
              ms(connected - start), ms(transferred - connected), ms(drained - transferred));
  co_return fetched->status == 200 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string ca_file;
  int arg = 1;
  for (; arg < argc && std::strncmp(argv[arg], "--", 2) == 0; ++arg) {
    if (std::strncmp(argv[arg], "--ca=", 5) == 0) ca_file = argv[arg] + 5;
  }
  if (ca_file.empty() || argc - arg != 3) {
    std::fprintf(stderr, "usage: %s --ca=CA.pem HOST PORT PATH\n", argv[0]);
    return 2;
  }
  std::ifstream ca(ca_file);
  std::stringstream pem;
  pem << ca.rdbuf();
  auto server = ferrule::proto::SocketAddr::parse(std::string(argv[arg]) + ":" + argv[arg + 1]);
  if (!ca || !server) {
    std::fprintf(stderr, "cannot read %s or the server address\n", ca_file.c_str());
    return 2;
  }
  vorn::async::CurrentThreadRuntime rt;
  return rt.block_on(run(pem.str(), *server, argv[arg + 2]));
}
