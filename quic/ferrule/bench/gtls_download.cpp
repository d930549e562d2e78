// One connection's bulk download over HTTP/3 from gtlsserver (Debian's ngtcp2 example
// server) on loopback: our client, and ngtcp2's own example client (gtlsclient) fetching the
// same body from the same server in the same run. Each figure includes the connection's
// handshake; gtlsclient's also includes starting its process and writing the body to a
// scratch directory.
//
//   build/release/quic/ferrule/ferrule_bench_gtls_download [--download_mib=64]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "ferrule/endpoint.h"
#include "ferrule/proto/crypto/tls.h"
#include "response_clock.h"
#include "support/gtls_server.h"
#include "support/h3.h"
#include "vorn/async/runtime.h"
#include "vorn/async/time.h"
#include "vorn/peers/test_pki.h"

namespace {

using namespace std::chrono_literals;
using ferrule::test::GtlsServer;

size_t g_bytes = 64u << 20;
std::unique_ptr<vorn::peers::TestPki> g_pki;
std::unique_ptr<GtlsServer> g_server;

std::string path() {
  std::string p = "/";
  return p += std::to_string(g_bytes);
}

ferrule::proto::ClientConfig client_config() {
  auto verifier = ferrule::proto::crypto::TrustStoreVerifier::with_roots(g_pki->ca_pem());
  auto tls = ferrule::proto::crypto::QuicClientConfig::create({{"h3"}, *verifier});
  return ferrule::proto::ClientConfig(*tls);
}

// An endpoint on 127.0.0.1 whose socket times how long received datagrams wait for an answer.
vorn::Result<ferrule::Endpoint, ferrule::IoError> clocked_endpoint(const asio::any_io_executor& ex,
                                                                    std::shared_ptr<ferrule::bench::ResponseClock> clock) {
  auto runtime = std::make_shared<ferrule::AsyncRuntimeAdapter>(ex);
  asio::ip::udp::socket socket(ex, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  auto wrapped = runtime->wrap_udp_socket_with_config(std::move(socket), false);
  if (!wrapped) return vorn::err(wrapped.error());
  return ferrule::Endpoint::new_with_abstract_socket(
      ferrule::EndpointConfig(), std::make_unique<ferrule::bench::ClockedSocket>(std::move(*wrapped), std::move(clock)),
      runtime);
}

// Connects, downloads the body and closes; the body's size, or why not.
asio::awaitable<vorn::Result<uint64_t, std::string>> download(ferrule::proto::ClientConfig config,
                                                              std::shared_ptr<ferrule::bench::ResponseClock> clock) {
  auto ex = co_await asio::this_coro::executor;
  auto ep = clocked_endpoint(ex, std::move(clock));
  if (!ep) co_return vorn::err("endpoint: " + ep.error().to_string());
  ep->set_default_client_config(std::move(config));
  auto connecting = ep->connect(ferrule::proto::SocketAddr::v4({127, 0, 0, 1}, g_server->port()), "127.0.0.1");
  if (!connecting) co_return vorn::err("connect: " + connecting.error().to_string());
  auto conn = co_await vorn::async::timeout(10s, std::move(*connecting).wait());
  if (!conn) co_return vorn::err(std::string("handshake timed out"));
  if (!*conn) co_return vorn::err("handshake: " + conn->error().to_string());
  uint64_t bytes = 0;
  {
    ferrule::test::h3::H3Session h3(**conn);
    if (auto started = co_await h3.start(); !started) co_return vorn::err(started.error());
    auto r = co_await h3.get(g_server->authority(), path(), /*keep_body=*/false);
    if (!r) co_return vorn::err(r.error());
    if (r->status != 200) co_return vorn::err("status " + std::to_string(r->status));
    bytes = r->body_bytes;
  }
  co_await ep->wait_idle();
  co_return bytes;
}

void BM_FerruleDownload(benchmark::State& state) {
  vorn::async::CurrentThreadRuntime rt;
  const ferrule::proto::ClientConfig config = client_config();
  auto clock = std::make_shared<ferrule::bench::ResponseClock>();
  for (auto _ : state) {
    auto r = rt.block_on(download(config, clock));
    if (!r || *r != g_bytes) {
      state.SkipWithError((r ? "short body: " + std::to_string(*r) : r.error()).c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
  // From a datagram's arrival to the next datagram we send (in a download: its ACK).
  const auto answer = clock->summary();
  state.counters["ack_p50_us"] = answer.p50_us;
  state.counters["ack_p99_us"] = answer.p99_us;
  state.counters["ack_max_us"] = answer.max_us;
  state.SetLabel("ferrule, " + std::to_string(g_bytes >> 20) + " MiB");
}

void BM_GtlsclientDownload(benchmark::State& state) {
  if (::access(ferrule::test::kGtlsClient, X_OK) != 0) {
    state.SkipWithError("gtlsclient is not installed (package ngtcp2-client)");
    return;
  }
  auto dir = ferrule::test::TempDir::create("ferrule-bench");
  if (!dir) {
    state.SkipWithError(dir.error().c_str());
    return;
  }
  const std::string port = std::to_string(g_server->port());
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto child = ferrule::test::ChildProcess::spawn(
        {ferrule::test::kGtlsClient, "--quiet", "--exit-on-all-streams-close", "--timeout=30s",
         "--download=" + dir->path(), "127.0.0.1", port, "https://127.0.0.1:" + port + path()});
    const auto status = child ? (*child)->wait(120s) : std::nullopt;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const std::string file = dir->path() + path();
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(file, ec);
    std::filesystem::remove(file, ec);
    if (!status || *status != 0 || size != g_bytes) {
      state.SkipWithError("gtlsclient failed or fetched a short body");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
  state.SetLabel("gtlsclient, " + std::to_string(g_bytes >> 20) + " MiB");
}

BENCHMARK(BM_FerruleDownload)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_GtlsclientDownload)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--download_mib=", 15) == 0) g_bytes = std::strtoul(argv[i] + 15, nullptr, 10) << 20;
  }
  benchmark::Initialize(&argc, argv);
  auto pki = vorn::peers::TestPki::create();
  if (!pki) {
    std::fprintf(stderr, "test PKI: %s\n", pki.error().c_str());
    return 1;
  }
  g_pki = std::make_unique<vorn::peers::TestPki>(std::move(*pki));
  auto certs = g_pki->standard();
  if (!certs) {
    std::fprintf(stderr, "certificates: %s\n", certs.error().c_str());
    return 1;
  }
  ferrule::test::GtlsServerOptions options;
  options.cert_file = certs->good.cert_file;
  options.key_file = certs->good.key_file;
  // The body is generated by the server; allow it to be this large.
  options.extra_args = {"--max-dyn-length=" + std::to_string(g_bytes)};
  auto server = GtlsServer::start(std::move(options));
  if (!server) {
    std::fprintf(stderr, "gtlsserver: %s\n", server.error().c_str());
    return 1;
  }
  g_server = std::move(*server);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_server.reset();
  g_pki.reset();
  return 0;
}
