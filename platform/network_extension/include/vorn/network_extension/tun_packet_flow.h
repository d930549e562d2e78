// The packet flow over a Linux TUN device (IFF_TUN, no packet information): a reader thread
// waits for a pending read, takes what the device holds (up to a batch) and hands it over;
// writes go straight to the non-blocking device, and a full device drops the packet. On a
// device opened with offloads the kernel hands over and takes up to 64 KiB at once: the flow
// splits what it reads into MTU-sized packets and merges consecutive TCP segments of a written
// batch, so its users still see one IP packet at a time.
//
//   auto flow = TunPacketFlow::open("vorn0");   // needs CAP_NET_ADMIN
//   (*flow)->interface().index;                 // for routes and rules
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>
#include <string>
#include <system_error>
#include <thread>

#include "vorn/network_extension/packet_flow.h"
#include "vorn/result.h"
#include "vorn/unique_fd.h"

namespace vorn::ne {

struct TunnelInterface {
  std::string name;
  int index = 0;
};

struct TunFlowSettings {
  // Reading stops once a batch holds this many packets (the segments of the last read may
  // take it past).
  std::size_t max_batch = 64;
  std::size_t max_packet = 65535;  // the largest packet the device can hold
};

enum class TunOffload {
  kNone,     // one packet per read and write
  kEnabled,  // virtio headers, checksum and segmentation offloads as far as the kernel has them
};

// Opens a TUN device named `name` (the kernel picks "tunN" when empty), non-blocking. It
// exists as long as the descriptor is open. A device with offloads is read and written only
// through a TunPacketFlow.
Result<std::pair<UniqueFd, TunnelInterface>, std::error_code> open_tun_device(
    const std::string& name, TunOffload offload = TunOffload::kNone);

class TunPacketFlow final : public PacketFlow {
 public:
  static Result<std::unique_ptr<TunPacketFlow>, std::error_code> open(const std::string& name,
                                                                      TunFlowSettings settings = {});
  // Takes an open TUN device, with or without offloads.
  TunPacketFlow(UniqueFd device, TunnelInterface interface, TunFlowSettings settings);
  ~TunPacketFlow() override;
  TunPacketFlow(const TunPacketFlow&) = delete;
  TunPacketFlow& operator=(const TunPacketFlow&) = delete;

  const TunnelInterface& interface() const { return interface_; }
  void read_packets(ReadHandler handler) override;
  bool write_packet(std::span<const std::uint8_t> packet, int family) override;
  bool write_packets(const std::vector<Packet>& packets, const std::vector<int>& families) override;
  void recycle(std::vector<Packet> packets) override;
  PacketFlowCounters counters() const override;
  // Ends the reader; a pending read is never answered. Not from the reader's own thread.
  void stop();

 private:
  void run();
  bool wait_readable();
  void read_into(PacketBatch& batch, std::span<const std::uint8_t> frame);
  Packet take_spare();
  bool write_device(const iovec* iov, std::size_t count, std::size_t packets);

  UniqueFd device_;
  UniqueFd wake_;
  TunnelInterface interface_;
  TunFlowSettings settings_;
  bool offloads_ = false;  // every frame starts with a virtio_net_hdr
  std::mutex mutex_;
  std::condition_variable cv_;
  ReadHandler handler_;
  bool stopping_ = false;
  std::atomic<std::uint64_t> read_{0}, written_{0}, dropped_{0};
  std::mutex spare_mutex_;
  std::vector<Packet> spares_;  // packet buffers given back, for the reader to fill again
  // The reader's own: spares taken over in one go, and how the offload split takes them.
  std::vector<Packet> reader_spares_;
  std::function<Packet()> take_spare_ = [this] { return take_spare(); };
  bool malformed_logged_ = false;
  std::thread reader_;
};

}  // namespace vorn::ne
