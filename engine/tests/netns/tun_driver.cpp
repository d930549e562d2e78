// brimlet-tun-driver: the engine's TUN inbound over a real TUN device, with direct routing,
// for the namespace tests and the throughput benchmark. It stands where the packet-tunnel
// provider will stand: it opens the device and hands the engine two packet callbacks on it.
//
//   brimlet-tun-driver --tun NAME --dns ADDRESS [--mtu 1400] [--log info]
//
// Prints "READY <ifname>" once the inbound is up; runs until SIGINT, SIGTERM or the end of
// its standard input.
#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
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
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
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
#include "vorn/oslog/oslog.h"

namespace {

using namespace brimlet;

struct Options {
  std::string tun;
  std::string dns;
  std::size_t mtu = 1400;
  vorn::log::LevelFilter log = vorn::log::LevelFilter::kInfo;
};

// The device as the packet-tunnel provider offers its packet flow: a thread of the "system"
// reads the device into a pending list and the read callback takes from it (waiting up to
// 100 ms, then reporting none, so that the engine's reader sees its stop flag); the write
// callback queues the packet and returns, and another thread of the "system" writes it to the
// device. So the device's own work runs on threads named "tun-dev-read" and "tun-dev-write",
// apart from the engine's, as the system's packet flow runs apart from the extension.
class Device {
 public:
  explicit Device(int fd) : fd_(fd) {
    reader_ = std::thread([this] { read_device(); });
    writer_ = std::thread([this] { write_device(); });
    ::pthread_setname_np(reader_.native_handle(), "tun-dev-read");
    ::pthread_setname_np(writer_.native_handle(), "tun-dev-write");
  }
  ~Device() {
    {
      std::scoped_lock lock(read_mutex_, write_mutex_);
      stopping_ = true;
    }
    readable_.notify_all();
    room_.notify_all();
    writable_.notify_all();
    reader_.join();
    writer_.join();
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  static std::int32_t read(void* ctx, std::uint8_t* buf, std::int32_t capacity) {
    if (ctx == nullptr || buf == nullptr) return -1;
    auto* self = static_cast<Device*>(ctx);
    std::vector<std::uint8_t> packet;
    {
      std::unique_lock lock(self->read_mutex_);
      if (!self->readable_.wait_for(lock, std::chrono::milliseconds(100), [self] {
            return !self->pending_.empty() || self->stopping_ || self->failed_;
          })) {
        return 0;
      }
      if (self->failed_ && self->pending_.empty()) return -1;
      if (self->pending_.empty()) return 0;
      packet = std::move(self->pending_.front());
      self->pending_.pop_front();
    }
    self->room_.notify_one();
    const std::size_t n = std::min<std::size_t>(packet.size(), static_cast<std::size_t>(capacity));
    std::memcpy(buf, packet.data(), n);
    self->recycle(std::move(packet));
    return static_cast<std::int32_t>(n);
  }

  static std::int32_t write(void* ctx, const std::uint8_t* packet, std::int32_t len) {
    if (ctx == nullptr || packet == nullptr || len < 1) return -1;
    auto* self = static_cast<Device*>(ctx);
    std::vector<std::uint8_t> copy = self->spare();
    copy.assign(packet, packet + len);
    bool wake = false;
    {
      std::lock_guard lock(self->write_mutex_);
      wake = self->outgoing_.empty();
      self->outgoing_.push_back(std::move(copy));
    }
    if (wake) self->writable_.notify_one();
    return len;
  }

 private:
  // Packets read from the device and not yet taken: as many as the engine's own channel.
  static constexpr std::size_t kPendingLimit = 256;

  void read_device() {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      {
        std::unique_lock lock(read_mutex_);
        room_.wait(lock, [this] { return pending_.size() < kPendingLimit || stopping_; });
        if (stopping_) return;
      }
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) < 0 && errno != EINTR) n = -1;
        else continue;
      }
      if (n < 0) {
        std::lock_guard lock(read_mutex_);
        failed_ = true;
        readable_.notify_all();
        return;
      }
      std::vector<std::uint8_t> packet = spare();
      packet.assign(buf.begin(), buf.begin() + n);
      {
        std::lock_guard lock(read_mutex_);
        pending_.push_back(std::move(packet));
      }
      readable_.notify_one();
    }
  }

  void write_device() {
    std::deque<std::vector<std::uint8_t>> batch;
    for (;;) {
      {
        std::unique_lock lock(write_mutex_);
        writable_.wait(lock, [this] { return !outgoing_.empty() || stopping_; });
        if (outgoing_.empty()) return;
        batch.swap(outgoing_);
      }
      for (std::vector<std::uint8_t>& packet : batch) {
        // A full device queue drops the packet, as a full packet flow would.
        (void)::write(fd_, packet.data(), packet.size());
        recycle(std::move(packet));
      }
      batch.clear();
    }
  }

  // Packet buffers are reused rather than allocated on one thread and freed on another.
  std::vector<std::uint8_t> spare() {
    std::lock_guard lock(spare_mutex_);
    if (spares_.empty()) return {};
    std::vector<std::uint8_t> v = std::move(spares_.back());
    spares_.pop_back();
    return v;
  }
  void recycle(std::vector<std::uint8_t> v) {
    std::lock_guard lock(spare_mutex_);
    if (spares_.size() < 4096) spares_.push_back(std::move(v));
  }

  int fd_;
  // The two directions are independent: each has its own lock.
  std::mutex read_mutex_;
  std::condition_variable readable_;  // pending_ gained a packet
  std::condition_variable room_;      // pending_ has room again
  std::deque<std::vector<std::uint8_t>> pending_;
  bool failed_ = false;
  std::mutex write_mutex_;
  std::condition_variable writable_;  // outgoing_ gained a packet
  std::deque<std::vector<std::uint8_t>> outgoing_;
  bool stopping_ = false;  // under both locks
  std::mutex spare_mutex_;
  std::vector<std::vector<std::uint8_t>> spares_;
  std::thread reader_;
  std::thread writer_;
};

// A TUN device without packet information, named `name` (the kernel's choice when empty).
int open_tun(std::string& name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    ::close(fd);
    return -1;
  }
  name = ifr.ifr_name;
  return fd;
}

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

  const int fd = open_tun(options.tun);
  if (fd < 0) {
    std::cerr << "cannot open a TUN device: " << std::strerror(errno) << "\n";
    return 1;
  }
  int code;
  {
    Device device(fd);
    vorn::async::CurrentThreadRuntime rt;
    code = rt.block_on(run(options, &device));
  }  // the runtime waits for the packet reader, then the device's threads end
  ::close(fd);
  return code;
}
