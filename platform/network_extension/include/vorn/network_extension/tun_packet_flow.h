// The packet flow over a Linux TUN device (IFF_TUN, no packet information): a reader thread
// waits for a pending read, takes what the device holds (up to a batch) and hands it over; a
// writer thread hands written packets to the non-blocking device in the order they were
// written, and a full device drops the packet (counted in writes_dropped: the write has
// returned true by then). A write copies the packet into the writer's queue (a small one
// with nothing queued ahead of it goes straight to the device): the device write runs the
// kernel's receive path for the packet, which would otherwise cost the writing thread as much
// as its own work on the packet. On a
// device opened with offloads the kernel hands over and takes up to 64 KiB at once: the flow
// splits what it reads into MTU-sized packets and merges consecutive TCP segments of a written
// batch, so its users still see one IP packet at a time.
//
//   auto flow = TunPacketFlow::open("vorn0");   // needs CAP_NET_ADMIN
//   (*flow)->interface().index;                 // for routes and rules
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <chrono>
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
  // A small write with nothing queued ahead of it goes to the device on the writing thread,
  // which costs less than waking the writer; false keeps every device write on the writer.
  bool small_writes_at_once = true;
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
  // Takes an open TUN device, with or without offloads; an error when the flow's own eventfd
  // cannot be made.
  static Result<std::unique_ptr<TunPacketFlow>, std::error_code> create(UniqueFd device, TunnelInterface interface,
                                                                        TunFlowSettings settings = {});
  // The same for a flow of one's own: without its eventfd it starts no thread and never reads.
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
  // Ends the reader; a pending read is never answered. Packets already written reach the
  // device before it returns, and later writes go to the device from the writing thread.
  // Not from the reader's own thread.
  void stop();

  // Bytes the writer's queue holds at most: a write that finds it fuller waits for the
  // writer, as a write straight to the device would have taken that long.
  static constexpr std::size_t kMaxQueuedBytes = 1 << 20;
  // A device write of at most this many bytes goes straight to the device while the writer
  // is idle with nothing queued.
  static constexpr std::size_t kDirectWriteMax = 512;
  // While writes keep coming, the writer looks at the queue again every kWriterPollInterval
  // for up to kWriterPollFor after its last device write, and writing threads do not wake it:
  // waking a sleeping thread costs the waker more than the device write it hands over. After
  // that it sleeps until woken, as when the flow is idle.
  static constexpr std::chrono::microseconds kWriterPollInterval{50};
  static constexpr std::chrono::microseconds kWriterPollFor{250};
  // Queued bytes that wake the writer even while it looks again by itself.
  static constexpr std::size_t kWakePollingWriter = 64 * 1024;

 private:
  void run();
  bool wait_readable();
  void read_into(PacketBatch& batch, std::span<const std::uint8_t> frame);
  Packet take_spare();
  bool write_device(const iovec* iov, std::size_t count, std::size_t packets);
  // One device write: its iovecs gathered into the writer's queue, or written at once when
  // the writer has ended. False when it went straight to the device and was dropped.
  bool queue_write(const iovec* iov, std::size_t count, std::size_t packets);
  void run_writer();

  UniqueFd device_;
  UniqueFd wake_;
  std::error_code wake_error_;  // why there is no wake_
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

  // One device write in the writer's queue: `size` bytes at `offset` of its bytes.
  struct QueuedWrite {
    std::size_t offset = 0;
    std::size_t size = 0;
    std::size_t packets = 0;
  };
  struct WriteQueue {
    std::vector<std::uint8_t> bytes;
    std::vector<QueuedWrite> writes;
  };
  std::mutex write_mutex_;
  std::condition_variable write_ready_;  // the queue gained a write, or the flow stops
  std::condition_variable write_room_;   // the writer took the queue over
  WriteQueue queued_;                    // under write_mutex_; swapped whole with the writer's
  bool writer_waiting_ = false;          // under write_mutex_: the writer sleeps until woken
  bool writer_polling_ = false;          // under write_mutex_: it looks again shortly by itself
  bool writer_stopping_ = false;         // under write_mutex_
  bool writer_done_ = false;             // under write_mutex_: the writer wrote all and ended
  std::thread reader_;
  std::thread writer_;
};

}  // namespace vorn::ne
