#include "vorn/network_extension/tun_packet_flow.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "vorn/file_io.h"
#include "ne_log.h"
#include "tun_offload.h"

namespace vorn::ne {

bool PacketFlow::write_packets(const std::vector<Packet>& packets, const std::vector<int>& families) {
  bool all = packets.size() == families.size();
  for (std::size_t i = 0; i < packets.size() && i < families.size(); ++i) all &= write_packet(packets[i], families[i]);
  return all;
}

namespace {

// Newer than the kernel headers of some distributions (linux/if_tun.h).
constexpr unsigned kTunUso4 = 0x20;
constexpr unsigned kTunUso6 = 0x40;

// Each offload set the kernel may refuse (an older kernel has no USO; TSO needs checksum
// offload), from the most to none: the first it takes stays.
void enable_offloads(int fd) {
  constexpr unsigned kTso = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
  for (unsigned set : {kTso | kTunUso4 | kTunUso6, kTso, unsigned{TUN_F_CSUM}, 0u}) {
    if (::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(set)) == 0) return;
  }
}

bool has_virtio_header(int fd) {
  ifreq ifr{};
  return ::ioctl(fd, TUNGETIFF, &ifr) == 0 && (ifr.ifr_flags & IFF_VNET_HDR) != 0;
}

}  // namespace

Result<std::pair<UniqueFd, TunnelInterface>, std::error_code> open_tun_device(const std::string& name,
                                                                              TunOffload offload) {
  if (name.size() >= IFNAMSIZ) return err(std::error_code(ENAMETOOLONG, std::generic_category()));
  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return err(last_error());
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offload == TunOffload::kEnabled ? IFF_VNET_HDR : 0);
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0) {
    if (!(ifr.ifr_flags & IFF_VNET_HDR) || errno != EINVAL) return err(last_error());
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;  // a kernel without virtio headers: one packet at a time
    if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0) return err(last_error());
  }
  if (ifr.ifr_flags & IFF_VNET_HDR) {
    int size = static_cast<int>(kVirtioHeaderSize);
    if (::ioctl(fd.get(), TUNSETVNETHDRSZ, &size) != 0) return err(last_error());
    enable_offloads(fd.get());
  }
  TunnelInterface interface;
  interface.name.assign(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
  interface.index = static_cast<int>(::if_nametoindex(interface.name.c_str()));
  if (interface.index == 0) return err(last_error());
  return std::make_pair(std::move(fd), std::move(interface));
}

Result<std::unique_ptr<TunPacketFlow>, std::error_code> TunPacketFlow::open(const std::string& name,
                                                                             TunFlowSettings settings) {
  auto device = open_tun_device(name, TunOffload::kEnabled);
  if (!device) return err(device.error());
  return create(std::move(device->first), std::move(device->second), settings);
}

Result<std::unique_ptr<TunPacketFlow>, std::error_code> TunPacketFlow::create(UniqueFd device, TunnelInterface interface,
                                                                               TunFlowSettings settings) {
  auto flow = std::make_unique<TunPacketFlow>(std::move(device), std::move(interface), settings);
  if (!flow->wake_) return err(flow->wake_error_);
  return flow;
}

TunPacketFlow::TunPacketFlow(UniqueFd device, TunnelInterface interface, TunFlowSettings settings)
    : device_(std::move(device)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      interface_(std::move(interface)),
      settings_(settings),
      offloads_(has_virtio_header(device_.get())) {
  if (settings_.max_batch == 0) settings_.max_batch = 1;
  if (!wake_) {
    // A reader that nothing could wake would never let a stop end; writes go to the device.
    wake_error_ = last_error();
    writer_done_ = true;
    return;
  }
  reader_ = std::thread([this] { run(); });
  writer_ = std::thread([this] { run_writer(); });
  // Named, so that a profile tells the device's work from its users'.
  ::pthread_setname_np(reader_.native_handle(), "tun-dev-read");
  ::pthread_setname_np(writer_.native_handle(), "tun-dev-write");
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
  {
    std::lock_guard lock(write_mutex_);
    writer_stopping_ = true;
  }
  write_ready_.notify_all();
  if (writer_.joinable()) writer_.join();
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
  static constexpr std::uint8_t kPlain[kVirtioHeaderSize] = {};
  const iovec iov[2] = {{const_cast<std::uint8_t*>(kPlain), kVirtioHeaderSize},
                        {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
  return offloads_ ? queue_write(iov, 2, 1) : queue_write(iov + 1, 1, 1);
}

bool TunPacketFlow::write_packets(const std::vector<Packet>& packets, const std::vector<int>& families) {
  if (!offloads_) return PacketFlow::write_packets(packets, families);
  const std::size_t n = std::min(packets.size(), families.size());
  // Per writing thread, so that a batch allocates nothing once the first has been written.
  thread_local std::vector<DeviceWrite> writes;
  thread_local std::vector<iovec> iov;
  writes.clear();
  plan_writes(std::span(packets).first(n), writes);
  bool all = packets.size() == families.size();
  for (const DeviceWrite& w : writes) {
    const auto known = [&](std::size_t k) { return families[k] == AF_INET || families[k] == AF_INET6; };
    bool merged_ok = w.count > 1;
    for (std::size_t k = w.first; merged_ok && k < w.first + w.count; ++k) merged_ok = known(k);
    if (!merged_ok) {
      for (std::size_t k = w.first; k < w.first + w.count; ++k) all &= write_packet(packets[k], families[k]);
      continue;
    }
    iov.resize(w.count + 1);
    all &= queue_write(iov.data(), gather(w, packets, iov.data()), w.count);
  }
  return all;
}

bool TunPacketFlow::write_device(const iovec* iov, std::size_t count, std::size_t packets) {
  for (;;) {
    ssize_t n = ::writev(device_.get(), iov, static_cast<int>(count));
    if (n >= 0) {
      written_.fetch_add(packets, std::memory_order_relaxed);
      return true;
    }
    if (errno == EINTR) continue;
    dropped_.fetch_add(packets, std::memory_order_relaxed);
    return false;
  }
}

bool TunPacketFlow::queue_write(const iovec* iov, std::size_t count, std::size_t packets) {
  std::size_t size = 0;
  for (std::size_t k = 0; k < count; ++k) size += iov[k].iov_len;
  bool wake = false;
  {
    std::unique_lock lock(write_mutex_);
    write_room_.wait(lock, [&] { return queued_.bytes.size() + size <= kMaxQueuedBytes || queued_.bytes.empty(); });
    if (writer_done_) {
      lock.unlock();
      return write_device(iov, count, packets);
    }
    // A small packet (an acknowledgement, a keystroke) with nothing queued ahead of it goes
    // to the device at once: waking the writer for it would cost more CPU than the write.
    // Under the lock, so that nothing written after it can overtake it.
    const bool writer_idle = writer_waiting_ || writer_polling_;  // it holds no write of its own
    if (settings_.small_writes_at_once && size <= kDirectWriteMax && writer_idle && queued_.writes.empty()) {
      return write_device(iov, count, packets);
    }
    QueuedWrite& w = queued_.writes.emplace_back();
    w.offset = queued_.bytes.size();
    w.size = size;
    w.packets = packets;
    for (std::size_t k = 0; k < count; ++k) {  // appended, not zeroed first and then copied over
      const auto* from = static_cast<const std::uint8_t*>(iov[k].iov_base);
      queued_.bytes.insert(queued_.bytes.end(), from, from + iov[k].iov_len);
    }
    // A writer that looks again by itself is woken only once a full device write is waiting.
    wake = std::exchange(writer_waiting_, false) ||
           (queued_.bytes.size() >= kWakePollingWriter && std::exchange(writer_polling_, false));
  }
  if (wake) write_ready_.notify_one();
  return true;
}

void TunPacketFlow::run_writer() {
  WriteQueue taken;
  auto last_write = std::chrono::steady_clock::time_point{};
  for (;;) {
    {
      std::unique_lock lock(write_mutex_);
      taken.bytes.clear();
      taken.writes.clear();
      while (queued_.writes.empty() && !writer_stopping_) {
        if (std::chrono::steady_clock::now() - last_write < kWriterPollFor) {
          writer_polling_ = true;
          write_ready_.wait_for(lock, kWriterPollInterval);
          writer_polling_ = false;
        } else {
          writer_waiting_ = true;
          write_ready_.wait(lock);
          writer_waiting_ = false;
        }
      }
      // Stopping: what was queued still goes out, and once the queue is empty later writes go
      // straight to the device, after all of it (queue_write sees writer_done_ under the same
      // lock).
      if (queued_.writes.empty()) {
        writer_done_ = true;
        return;
      }
      std::swap(taken, queued_);
    }
    write_room_.notify_all();
    for (const QueuedWrite& w : taken.writes) {
      const iovec iov{taken.bytes.data() + w.offset, w.size};
      (void)write_device(&iov, 1, w.packets);
    }
    last_write = std::chrono::steady_clock::now();
  }
}

void TunPacketFlow::recycle(std::vector<Packet> packets) {
  // Enough for a few batches of segments in flight; beyond that memory goes back to the heap.
  constexpr std::size_t kMaxSpares = 1024;
  std::lock_guard lock(spare_mutex_);
  for (Packet& p : packets) {
    if (spares_.size() >= kMaxSpares) break;
    p.clear();
    spares_.push_back(std::move(p));
  }
}

Packet TunPacketFlow::take_spare() {
  if (reader_spares_.empty()) {
    std::lock_guard lock(spare_mutex_);
    reader_spares_.swap(spares_);
  }
  if (reader_spares_.empty()) return {};
  Packet p = std::move(reader_spares_.back());
  reader_spares_.pop_back();
  return p;
}

void TunPacketFlow::read_into(PacketBatch& batch, std::span<const std::uint8_t> frame) {
  const std::size_t before = batch.packets.size();
  if (!offloads_) {
    batch.packets.push_back(take_spare());
    batch.packets.back().assign(frame.begin(), frame.end());
  } else if (!split_offloaded(frame, batch.packets, take_spare_)) {
    if (!malformed_logged_) {
      malformed_logged_ = true;
      log().write(oslog::Type::kError, "TUN device frame dropped: its offload header does not fit its packet");
    }
    return;
  }
  for (std::size_t k = before; k < batch.packets.size(); ++k) batch.families.push_back(family_of(batch.packets[k]));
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
  // With offloads a read holds a whole GSO packet of up to 64 KiB behind its virtio header.
  std::vector<std::uint8_t> buffer(offloads_ ? kVirtioHeaderSize + std::max<std::size_t>(settings_.max_packet, 65536)
                                             : settings_.max_packet);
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
      read_into(batch, std::span(buffer.data(), static_cast<std::size_t>(n)));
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
