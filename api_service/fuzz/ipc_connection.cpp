// Bytes from one UI connection through the whole server side of it: the LOCAL_START
// handshake, framing, and the dispatch of every message, with the link behind a double.
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../tests/support/fake_link.h"
#include "ipc/client_session.h"
#include "vorn/async/runtime.h"

namespace {

using namespace vorn::api;

// Host for one fuzzed connection: local_start starts the shared core and returns it, and the
// shortened timings let a connection whose input has stopped end soon.
class FuzzHost final : public SessionHost {
 public:
  FuzzHost(std::shared_ptr<VornAPI> core, const asio::any_io_executor& ex)
      : core_(std::move(core)), budget_(std::make_shared<FrameBudget>(ipc_settings(), ex)) {}
  vorn::Result<std::shared_ptr<VornAPI>, std::string> local_start(const vorn::LocalStartRequest& request) override {
    // An empty server host is refused with the same prefix that server_host's fuzzer expects from
    // parse_server_host.
    if (request.server_host().empty()) return vorn::err(std::string("无效的地址格式: "));
    vorn::ClientConfigRequest config;
    config.set_device_id(request.secure_id());
    core_->start(config);
    return core_;
  }
  IpcSettings ipc_settings() const override {
    IpcSettings s;
    // At 50 ms instead of the 30 s defaults, a missing LOCAL_START or a silent peer ends the run
    // almost at once.
    s.first_frame = std::chrono::milliseconds(50);
    s.keepalive = std::chrono::milliseconds(50);
    return s;
  }
  // Every call returns the same budget, built once from these settings.
  std::shared_ptr<FrameBudget> frame_budget() override { return budget_; }

 private:
  std::shared_ptr<VornAPI> core_;
  std::shared_ptr<FrameBudget> budget_;
};

asio::awaitable<void> feed(UnixSocket& peer, std::vector<std::uint8_t> input) {
  std::error_code ec;
  co_await asio::async_write(peer, asio::buffer(input), asio::redirect_error(asio::use_awaitable, ec));
  // Shutting down the sending half gives the server end of stream once the whole input is written;
  // write errors are ignored.
  peer.shutdown(asio::socket_base::shutdown_send, ec);
}

// Reads and discards whatever the server writes until an error or end of stream, so the server's
// writes never block on a full socket.
asio::awaitable<void> drain(UnixSocket& peer) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    std::error_code ec;
    co_await peer.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

asio::awaitable<void> one_connection(std::vector<std::uint8_t> input) {
  auto ex = co_await asio::this_coro::executor;
  int fds[2];
  // If the socket pair cannot be created, the input is skipped.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) co_return;
  UnixSocket ours(ex, asio::local::stream_protocol(), fds[0]);
  UnixSocket peer(ex, asio::local::stream_protocol(), fds[1]);
  CoreSettings settings;
  // With no delay, the configuration fetch against the fake link begins as soon as a LOCAL_START
  // succeeds.
  settings.fetch_start_delay = std::chrono::milliseconds(0);
  auto core = VornAPI::create(ex, std::make_shared<test::FakeLink>(), settings);
  // Both coroutines run on the same executor alongside handle_client below.
  asio::co_spawn(ex, feed(peer, std::move(input)), asio::detached);
  asio::co_spawn(ex, drain(peer), asio::detached);
  auto host = std::make_shared<FuzzHost>(core, ex);
  auto slot = ConnectionSlot::take(host, 1);
  co_await handle_client(std::move(ours), host, std::move(*slot));
  core->shutdown();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::async::CurrentThreadRuntime rt;
  // Each input gets a fresh single-thread runtime, and block_on returns only when the connection
  // has been handled.
  rt.block_on(one_connection(std::vector<std::uint8_t>(data, data + size)));
  return 0;
}
