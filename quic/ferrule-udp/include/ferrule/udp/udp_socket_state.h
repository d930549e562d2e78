// The UDP layer under the QUIC transport: per-socket state and the receive and send calls of
// the two datapaths.
//
// The caller creates and binds the UDP socket (and passes it through the process's socket
// protector first: this layer never opens a socket of its own), then wraps it:
//
//   auto state = UdpSocketState::create(fd, AppleDatapath::Fast);   // non-blocking from now
//   Result<size_t, IoError> n = (*state)->recv(bufs, infos);        // messages received
//   Result<size_t, IoError> k = (*state)->send(transmit);           // datagrams taken
//
// Both calls never block: when the system has nothing to give or no room, they return
// `IoError::is_would_block()` and the caller waits for readiness. The state does not own the
// descriptor; the caller keeps it open for as long as the state is used. One state is shared
// by the socket's receiver and all its senders, from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "ferrule/udp/apple_datapath.h"
#include "ferrule/udp/io_error.h"
#include "ferrule/udp/recv_info.h"
#include "ferrule/udp/udp_transmit.h"
#include "vorn/result.h"

namespace ferrule::udp {

// Messages per batched receive or send call; also the most datagrams one fast transmit may carry.
inline constexpr size_t kBatchSize = 32;
// Receive buffer the fast datapath asks for (the kernel doubles it for its bookkeeping).
inline constexpr int kFastReceiveBuffer = 8 << 20;

struct UdpSettings {
  // Send errors other than would-block are swallowed (loss recovery resends); one is logged
  // per interval.
  std::chrono::steady_clock::duration send_error_log_interval = std::chrono::seconds(60);
  // Receive errors the caller discards are logged once per kind per interval.
  std::chrono::steady_clock::duration recv_error_log_interval = std::chrono::seconds(60);
  // Pause before polling again after a discarded receive error, doubling from `min` to
  // `max` while the errors repeat (see `recv_error_backoff`).
  std::chrono::steady_clock::duration recv_error_backoff_min = std::chrono::milliseconds(1);
  std::chrono::steady_clock::duration recv_error_backoff_max = std::chrono::milliseconds(100);
  // Segmentation offloads of the fast datapath where the kernel has them; tests turn them
  // off to exercise the plain batch calls.
  bool gso = true;
  bool gro = true;
};

// What the async socket does with a receive error other than would-block: return it to the
// endpoint driver (permission denied, connection reset, host or network unreachable,
// connection aborted, not connected, network down, broken pipe, unsupported) or discard it
// and poll again.
enum class RecvErrorAction : uint8_t { kReturn, kDiscard };
RecvErrorAction recv_error_action(const IoError& error);

class UdpSocketState {
 public:
  // Sets the socket up for `datapath`: non-blocking, ECN and destination-address reporting,
  // don't-fragment, and on the fast datapath UDP GSO/GRO when available. Fails with the
  // system error of a required step; the socket is left open (the caller closes it).
  static vorn::Result<std::shared_ptr<UdpSocketState>, IoError> create(
      int fd, AppleDatapath datapath, UdpSettings settings = {});

  UdpSocketState(const UdpSocketState&) = delete;
  UdpSocketState& operator=(const UdpSocketState&) = delete;

  // Receives up to min(bufs.size(), infos.size(), 32) messages (the slow datapath one) into
  // `bufs`, describing message i in `infos[i]`. Returns how many (at least 1), or an error:
  // would-block when nothing is waiting. Interrupted calls are retried; a datagram longer
  // than its buffer is dropped on the slow datapath and delivered cut on the fast one. With
  // GRO (`gro_segments() > 1`) a message holds up to 64 KiB of coalesced datagrams: buffers
  // of gro_segments() x the largest datagram expected are never cut.
  vorn::Result<size_t, IoError> recv(std::span<const std::span<uint8_t>> bufs,
                                     std::span<RecvInfo> infos);

  // Sends `transmit` and returns how many of its datagrams the system took. That is all of
  // them except when the socket filled up part way (or the transmit held more than 32):
  // then the caller keeps `transmit.after(n)` for its next try. Would-block when none was
  // taken. Every other failure counts as sent (logged at most once per interval; EMSGSIZE,
  // an MTU probe too large for the path, not at all): loss recovery resends.
  vorn::Result<size_t, IoError> send(const UdpTransmit& transmit);

  // After a receive error the caller discards: how long to pause before polling again.
  // Zero for the first in a row, then doubling up to the settings' maximum; a successful
  // receive starts over. Keeps a socket whose errors repeat from spinning its driver.
  std::chrono::steady_clock::duration recv_error_backoff() const;

  int fd() const { return fd_; }
  AppleDatapath datapath() const { return datapath_; }
  // Most datagrams one transmit may carry: 32 on the fast datapath, 1 on the slow one.
  size_t max_gso_segments() const { return max_gso_segments_; }
  // Most datagrams the kernel coalesces into one receive buffer: 64 with UDP GRO (the
  // kernel's limit; together at most 64 KiB), else 1.
  size_t gro_segments() const { return gro_segments_; }
  // The system refused don't-fragment as unsupported, so it may fragment outgoing datagrams
  // (path MTU discovery must then stay off).
  bool may_fragment() const { return may_fragment_; }
  // The fast datapath currently sends with UDP GSO (off after the kernel refused it).
  bool gso_enabled() const { return gso_enabled_.load(std::memory_order_relaxed); }
  // The kernel refused an IP_TOS control message on this socket; sends go without it.
  bool sendmsg_einval() const { return sendmsg_einval_.load(std::memory_order_relaxed); }
  bool is_ipv6() const { return ipv6_; }

  // "UdpSocketState { last_send_error: .., max_gso_segments: 32, gro_segments: 1, ... }".
  std::string debug_string() const;

  struct Private;  // construction goes through `create`
  UdpSocketState(const Private&, int fd, AppleDatapath datapath, UdpSettings settings);

 private:
  vorn::Result<size_t, IoError> recv_fast(std::span<const std::span<uint8_t>> bufs,
                                          std::span<RecvInfo> infos);
  vorn::Result<size_t, IoError> recv_slow(std::span<uint8_t> buf, RecvInfo& info);
  vorn::Result<size_t, IoError> send_fast(const UdpTransmit& transmit);
  vorn::Result<size_t, IoError> send_gso(const UdpTransmit& transmit);
  vorn::Result<size_t, IoError> send_mmsg(const UdpTransmit& transmit);
  vorn::Result<size_t, IoError> send_slow(const UdpTransmit& transmit);
  // Logs a send failure other than would-block, at most once per interval.
  void note_send_error(const IoError& error, const UdpTransmit& transmit);
  void note_recv_error(const IoError& error);

  int fd_;
  AppleDatapath datapath_;
  UdpSettings settings_;
  bool ipv6_ = false;
  size_t max_gso_segments_ = 1;
  size_t gro_segments_ = 1;
  bool may_fragment_ = false;
  std::atomic<bool> gso_enabled_{false};
  std::atomic<bool> sendmsg_einval_{false};

  mutable std::mutex log_mu_;
  std::chrono::steady_clock::time_point last_send_error_;
  // Last time each discarded receive error number was logged (small: a handful of kinds).
  std::chrono::steady_clock::time_point last_recv_error_log_[8];
  int last_recv_error_code_[8] = {};
  std::atomic<uint32_t> recv_errors_in_row_{0};

  friend class UdpSocketStateTest;
};

}  // namespace ferrule::udp
