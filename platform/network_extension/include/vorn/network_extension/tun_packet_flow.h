// The packet flow over a Linux TUN device (IFF_TUN, no packet information): a reader thread
// waits for a pending read, takes what the device holds (up to a batch) and hands it over;
// writes go straight to the non-blocking device, and a full device drops the packet.
//
//   auto flow = TunPacketFlow::open("vorn0");   // needs CAP_NET_ADMIN
//   (*flow)->interface().index;                 // for routes and rules
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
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
  std::size_t max_batch = 64;      // packets handed over at once
  std::size_t max_packet = 65535;  // the largest packet the device can hold
};

// Opens a TUN device named `name` (the kernel picks "tunN" when empty), non-blocking. It
// exists as long as the descriptor is open.
Result<std::pair<UniqueFd, TunnelInterface>, std::error_code> open_tun_device(const std::string& name);

class TunPacketFlow final : public PacketFlow {
 public:
  static Result<std::unique_ptr<TunPacketFlow>, std::error_code> open(const std::string& name,
                                                                      TunFlowSettings settings = {});
  // Takes an open TUN device.
  TunPacketFlow(UniqueFd device, TunnelInterface interface, TunFlowSettings settings);
  ~TunPacketFlow() override;
  TunPacketFlow(const TunPacketFlow&) = delete;
  TunPacketFlow& operator=(const TunPacketFlow&) = delete;

  const TunnelInterface& interface() const { return interface_; }
  void read_packets(ReadHandler handler) override;
  bool write_packet(std::span<const std::uint8_t> packet, int family) override;
  PacketFlowCounters counters() const override;
  // Ends the reader; a pending read is never answered. Not from the reader's own thread.
  void stop();

 private:
  void run();
  bool wait_readable();

  UniqueFd device_;
  UniqueFd wake_;
  TunnelInterface interface_;
  TunFlowSettings settings_;
  std::mutex mutex_;
  std::condition_variable cv_;
  ReadHandler handler_;
  bool stopping_ = false;
  std::atomic<std::uint64_t> read_{0}, written_{0}, dropped_{0};
  std::thread reader_;
};

}  // namespace vorn::ne
