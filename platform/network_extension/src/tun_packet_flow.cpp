#include "vorn/network_extension/tun_packet_flow.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "vorn/file_io.h"
#include "ne_log.h"

namespace vorn::ne {

bool PacketFlow::write_packets(const std::vector<Packet>& packets, const std::vector<int>& families) {
  bool all = packets.size() == families.size();
  for (std::size_t i = 0; i < packets.size() && i < families.size(); ++i) all &= write_packet(packets[i], families[i]);
  return all;
}

Result<std::pair<UniqueFd, TunnelInterface>, std::error_code> open_tun_device(const std::string& name) {
  if (name.size() >= IFNAMSIZ) return err(std::error_code(ENAMETOOLONG, std::generic_category()));
  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return err(last_error());
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0) return err(last_error());
  TunnelInterface interface;
  interface.name.assign(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
  interface.index = static_cast<int>(::if_nametoindex(interface.name.c_str()));
  if (interface.index == 0) return err(last_error());
  return std::make_pair(std::move(fd), std::move(interface));
}

Result<std::unique_ptr<TunPacketFlow>, std::error_code> TunPacketFlow::open(const std::string& name,
                                                                             TunFlowSettings settings) {
  auto device = open_tun_device(name);
  if (!device) return err(device.error());
  return std::make_unique<TunPacketFlow>(std::move(device->first), std::move(device->second), settings);
}

TunPacketFlow::TunPacketFlow(UniqueFd device, TunnelInterface interface, TunFlowSettings settings)
    : device_(std::move(device)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      interface_(std::move(interface)),
      settings_(settings) {
  if (settings_.max_batch == 0) settings_.max_batch = 1;
  reader_ = std::thread([this] { run(); });
}

TunPacketFlow::~TunPacketFlow() { stop(); }

void TunPacketFlow::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    handler_ = nullptr;
  }
  cv_.notify_all();
  const std::uint64_t one = 1;
  if (wake_) (void)!::write(wake_.get(), &one, sizeof one);
  if (reader_.joinable()) reader_.join();
}

void TunPacketFlow::read_packets(ReadHandler handler) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    handler_ = std::move(handler);
  }
  cv_.notify_all();
}

bool TunPacketFlow::write_packet(std::span<const std::uint8_t> packet, int family) {
  // Without packet information the kernel takes the family from the version nibble; the
  // family given only has to be one the device carries.
  if (packet.empty() || (family != AF_INET && family != AF_INET6)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  for (;;) {
    ssize_t n = ::write(device_.get(), packet.data(), packet.size());
    if (n >= 0) {
      written_.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    if (errno == EINTR) continue;
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
}

PacketFlowCounters TunPacketFlow::counters() const {
  return {read_.load(std::memory_order_relaxed), written_.load(std::memory_order_relaxed),
          dropped_.load(std::memory_order_relaxed)};
}

bool TunPacketFlow::wait_readable() {
  pollfd fds[2] = {{device_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  for (;;) {
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (fds[1].revents) return false;
    if (fds[0].revents & (POLLERR | POLLNVAL)) return false;
    return true;
  }
}

void TunPacketFlow::run() {
  std::vector<std::uint8_t> buffer(settings_.max_packet);
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || handler_ != nullptr; });
      if (stopping_) return;
    }
    if (!wait_readable()) return;
    PacketBatch batch;
    int broken = 0;
    while (batch.packets.size() < settings_.max_batch) {
      ssize_t n = ::read(device_.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) broken = errno;  // the device went away under us
      if (n <= 0) break;
      Packet p(buffer.begin(), buffer.begin() + n);
      batch.families.push_back(family_of(p));
      batch.packets.push_back(std::move(p));
    }
    if (batch.packets.empty()) {
      if (broken) {
        log().write(oslog::Type::kError,
                    "TUN device read failed: " + std::error_code(broken, std::generic_category()).message());
        return;
      }
      continue;
    }
    read_.fetch_add(batch.packets.size(), std::memory_order_relaxed);
    ReadHandler handler;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      handler = std::move(handler_);
      handler_ = nullptr;
    }
    handler(std::move(batch));
  }
}

}  // namespace vorn::ne
