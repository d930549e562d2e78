// brimlet-tun-driver: the engine's TUN inbound over a real TUN device, with direct routing,
// for the namespace tests and the throughput benchmark. It stands where the packet-tunnel
// provider will stand: it opens the device and hands the engine two packet callbacks on it.
//
//   brimlet-tun-driver --tun NAME --dns ADDRESS [--mtu 1400] [--log info]
//
// Prints "READY <ifname>" once the inbound is up; runs until SIGINT, SIGTERM or the end of
// its standard input.
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "brimlet/dispatcher.h"
#include "brimlet/dns_client.h"
#include "brimlet/logger.h"
#include "brimlet/nat_manager.h"
#include "brimlet/proxy/direct.h"
#include "brimlet/proxy/tun.h"
#include "brimlet/router.h"
#include "vorn/async/broadcast.h"
#include "vorn/async/oneshot.h"
#include "vorn/async/runtime.h"
#include "vorn/async/task.h"
#include "vorn/network_extension/tun_packet_flow.h"
#include "vorn/oslog/oslog.h"

namespace {

using namespace brimlet;

struct Options {
  std::string tun;
  std::string dns;
  std::size_t mtu = 1400;
  vorn::log::LevelFilter log = vorn::log::LevelFilter::kInfo;
};

// The device as the packet-tunnel provider offers its packet flow: the platform's TUN packet
// flow reads the device (with its offloads) into a pending list, and the read callback takes
// from it (waiting up to 100 ms, then reporting none, so that the engine's reader sees its stop
// flag); the write callback gathers the engine's packets until it ends a run with the flush
// callback, and the run goes to the flow as one batch, whose writer thread hands it to the
// device. So the device's own work runs apart from the engine's, on the flow's threads
// ("tun-dev-read" and "tun-dev-write"), as the system's packet flow runs apart from the
// extension.
class Device {
 public:
  explicit Device(vorn::ne::TunPacketFlow& flow) : flow_(flow) { read_more(); }
  ~Device() {
    {
      std::lock_guard lock(read_mutex_);
      stopping_ = true;
    }
    readable_.notify_all();
    flow_.stop();
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // The engine has one reader thread: it takes all that is pending in one go and then the
  // packets one per call without a lock, and gives their buffers back to the flow together.
  static std::int32_t read(void* ctx, std::uint8_t* buf, std::int32_t capacity) {
    if (ctx == nullptr || buf == nullptr) return -1;
    auto* self = static_cast<Device*>(ctx);
    if (self->next_ == self->taking_.size()) {
      if (!self->taking_.empty()) self->flow_.recycle(std::move(self->taking_));
      self->taking_.clear();
      self->next_ = 0;
      bool read_more = false;
      {
        std::unique_lock lock(self->read_mutex_);
        if (!self->readable_.wait_for(lock, std::chrono::milliseconds(100),
                                      [self] { return !self->pending_.empty() || self->stopping_; })) {
          return 0;
        }
        self->taking_.swap(self->pending_);
        if (!self->reading_ && !self->stopping_) self->reading_ = read_more = true;
      }
      if (read_more) self->read_more();
      if (self->taking_.empty()) return 0;
    }
    const vorn::ne::Packet& packet = self->taking_[self->next_++];
    const std::size_t n = std::min<std::size_t>(packet.size(), static_cast<std::size_t>(capacity));
    std::memcpy(buf, packet.data(), n);
    return static_cast<std::int32_t>(n);
  }

  // Packets the next reads return without waiting: what the reader took and has not handed
  // over yet. On the engine's reader thread, like read.
  static std::int32_t ready(void* ctx) {
    if (ctx == nullptr) return 0;
    const auto* self = static_cast<const Device*>(ctx);
    return static_cast<std::int32_t>(std::min<std::size_t>(self->taking_.size() - self->next_, INT32_MAX));
  }

  // Both on the engine's thread: write gathers a copy of the packet, flush hands the run over.
  static std::int32_t write(void* ctx, const std::uint8_t* packet, std::int32_t len) {
    if (ctx == nullptr || packet == nullptr || len < 1) return -1;
    static_cast<Device*>(ctx)->outgoing_.add({packet, static_cast<std::size_t>(len)});
    return len;
  }

  static void flush(void* ctx) {
    if (ctx == nullptr) return;
    auto* self = static_cast<Device*>(ctx);
    // A full device queue drops packets, as a full packet flow would.
    self->outgoing_.write_to(self->flow_);
  }

 private:
  // Packets read from the device and not yet taken: about as many as the engine's own channel.
  // Reading stops above it and starts again once the engine has taken them all.
  static constexpr std::size_t kPendingLimit = 256;

  void read_more() {
    flow_.read_packets([this](vorn::ne::PacketBatch batch) { on_batch(std::move(batch)); });
  }

  // On the flow's reader thread.
  void on_batch(vorn::ne::PacketBatch batch) {
    bool again = false;
    {
      std::lock_guard lock(read_mutex_);
      for (vorn::ne::Packet& p : batch.packets) pending_.push_back(std::move(p));
      again = pending_.size() < kPendingLimit && !stopping_;
      reading_ = again;
    }
    readable_.notify_one();
    if (again) read_more();
  }

  vorn::ne::TunPacketFlow& flow_;
  std::mutex read_mutex_;
  std::condition_variable readable_;  // pending_ gained a packet
  std::vector<vorn::ne::Packet> pending_;
  bool reading_ = true;  // a read of the flow is outstanding
  // The engine's reader thread's own: what it took, and the next packet of it to hand over.
  std::vector<vorn::ne::Packet> taking_;
  std::size_t next_ = 0;
  bool stopping_ = false;  // under read_mutex_
  vorn::ne::WriteRun outgoing_;  // the engine's thread's own: the run of writes so far
};

asio::awaitable<void> wait_for_stop() {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::signal_set signals(ex, SIGINT, SIGTERM);
  asio::posix::stream_descriptor in(ex, ::dup(STDIN_FILENO));
  auto read_to_end = [](asio::posix::stream_descriptor& s) -> asio::awaitable<void> {
    char buf[256];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf),
                                                asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  };
  co_await (signals.async_wait(asio::use_awaitable) || read_to_end(in));
}

asio::awaitable<int> run(Options options, Device* device) {
  auto ex = co_await asio::this_coro::executor;
  auto dns_ip = parse_ip_literal(options.dns);
  if (!dns_ip) {
    std::cerr << "--dns wants an IP address\n";
    co_return 2;
  }
  DnsClient::Settings dns_settings;
  dns_settings.servers = {SocketAddr(*dns_ip, 53)};
  auto dns = std::make_shared<DnsClient>(dns_settings);
  auto outbounds = std::make_shared<OutboundManager>(std::string(kDirectTag));
  outbounds->add(std::make_shared<DirectOutbound>());
  auto router = std::make_shared<Router>(std::vector<Router::Rule>{}, dns, false);
  auto dispatcher = std::make_shared<Dispatcher>(outbounds, router, dns);
  dns->set_dispatcher(dispatcher);
  auto nat = std::make_shared<NatManager>(dispatcher, ex);

  auto [shutdown_tx, shutdown_rx] = vorn::async::broadcast<std::monostate>(1);
  auto [ready_tx, ready_rx] = vorn::async::oneshot<std::monostate>();
  tun::TunInboundConfig config;
  config.callbacks = PacketCallbacks{&Device::read, device, &Device::write, device};
  config.callbacks.ready_fn = &Device::ready;
  config.callbacks.flush_fn = &Device::flush;
  config.mtu = options.mtu;
  auto inbound = vorn::async::spawn(
      ex,
      tun::new_inbound(std::move(config), std::move(shutdown_rx), tun::stream_dispatch(dispatcher),
                       nat, std::move(ready_tx)),
      "tun");
  if (!co_await ready_rx.recv()) {
    std::cerr << "the TUN inbound did not come up\n";
    co_return 1;
  }
  std::cout << "READY " << options.tun << std::endl;

  co_await wait_for_stop();
  (void)shutdown_tx.send(std::monostate{});
  (void)co_await inbound.join();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--tun") {
      options.tun = args[i + 1];
    } else if (args[i] == "--dns") {
      options.dns = args[i + 1];
    } else if (args[i] == "--mtu") {
      options.mtu = std::stoul(args[i + 1]);
    } else if (args[i] == "--log") {
      const std::string& l = args[i + 1];
      options.log = l == "off"     ? vorn::log::LevelFilter::kOff
                    : l == "error" ? vorn::log::LevelFilter::kError
                    : l == "warn"  ? vorn::log::LevelFilter::kWarn
                    : l == "debug" ? vorn::log::LevelFilter::kDebug
                    : l == "trace" ? vorn::log::LevelFilter::kTrace
                                   : vorn::log::LevelFilter::kInfo;
    } else {
      std::cerr << "unknown option " << args[i] << "\n";
      return 2;
    }
  }
  if (options.dns.empty()) {
    std::cerr << "usage: brimlet-tun-driver --tun NAME --dns ADDRESS [--mtu N] [--log LEVEL]\n";
    return 2;
  }
  vorn::oslog::configure_from_environment();  // VORN_LOG_STDERR=1 mirrors the log to stderr
  if (options.log != vorn::log::LevelFilter::kOff) (void)setup_logger(options.log);

  auto device = vorn::ne::open_tun_device(options.tun, vorn::ne::TunOffload::kEnabled);
  if (!device) {
    std::cerr << "cannot open a TUN device: " << device.error().message() << "\n";
    return 1;
  }
  options.tun = device->second.name;
  // Every device write on the flow's writer, small ones too: the device's work stays apart
  // from the engine's, as the system's does.
  vorn::ne::TunFlowSettings flow_settings;
  flow_settings.small_writes_at_once = false;
  vorn::ne::TunPacketFlow flow(std::move(device->first), device->second, flow_settings);
  int code;
  {
    Device packets(flow);
    vorn::async::CurrentThreadRuntime rt;
    code = rt.block_on(run(options, &packets));
  }  // the runtime waits for the packet reader, then the device's threads end
  return code;
}
