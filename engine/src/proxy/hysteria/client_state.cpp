/*
 * Holds process-wide tunnel state that several components read and write. Flags and rates live in
 * atomics, the fastest-mode target sits behind a reader/writer lock, and each cell is a
 * function-local static that is built on first use. Reconnect requests go through two separate
 * slots, one for the tunnel and one for the API client. Each slot only acts once a sender has been
 * installed in it; a trigger before that does nothing.
 */
#include "brimlet/proxy/hysteria/client_state.h"

#include <mutex>
#include <shared_mutex>

namespace brimlet::hysteria {

namespace {

std::atomic<bool> g_fastest_mode{false};
std::atomic<bool> g_cluster_enabled{true};
std::atomic<std::int64_t> g_cc_rx_rate{0};

// Many readers may copy the target at once under the shared lock, while the setter takes the lock
// exclusively.
struct TargetCell {
  std::shared_mutex mutex;
  std::shared_ptr<const ClusterPeer> target;
};
TargetCell& target_cell() {
  static TargetCell cell;
  return cell;
}

struct SenderSlot {
  std::shared_mutex mutex;
  std::optional<ReconnectSender> sender;

  // Replaces any earlier sender. The exclusive lock keeps a concurrent trigger from using a sender
  // that is being replaced.
  void install(ReconnectSender s) {
    std::unique_lock lock(mutex);
    sender = std::move(s);
  }
  // The shared lock lets triggers run in parallel with each other. The result of send is ignored,
  // so a request that cannot be delivered is dropped.
  void trigger(ReconnectRequest request) {
    std::shared_lock lock(mutex);
    if (sender) (void)sender->send(request);
  }
};
SenderSlot& tunnel_slot() {
  static SenderSlot slot;
  return slot;
}
SenderSlot& api_slot() {
  static SenderSlot slot;
  return slot;
}

}  // namespace

namespace global_atomics {

bool fastest_mode() { return g_fastest_mode.load(std::memory_order_acquire); }
void set_fastest_mode(bool on) { g_fastest_mode.store(on, std::memory_order_release); }

bool cluster_enabled() { return g_cluster_enabled.load(std::memory_order_acquire); }
void set_cluster_enabled(bool on) { g_cluster_enabled.store(on, std::memory_order_release); }

// Every caller gets the same cell, which starts at 0. Holders of the shared_ptr can read the rate
// directly without calling back in here.
std::shared_ptr<std::atomic<std::uint64_t>> get_brutal_upload_rate() {
  static const auto cell = std::make_shared<std::atomic<std::uint64_t>>(0);
  return cell;
}
void set_brutal_upload_rate(std::uint64_t bytes_per_second) {
  get_brutal_upload_rate()->store(bytes_per_second, std::memory_order_seq_cst);
}

std::int64_t get_cc_rx_rate() { return g_cc_rx_rate.load(std::memory_order_acquire); }
void set_cc_rx_rate(std::int64_t bytes_per_second) {
  g_cc_rx_rate.store(bytes_per_second, std::memory_order_release);
}

std::shared_ptr<const ClusterPeer> get_fastest_mode_target() {
  std::shared_lock lock(target_cell().mutex);
  return target_cell().target;
}
void set_fastest_mode_target(std::shared_ptr<const ClusterPeer> target) {
  std::shared_ptr<const ClusterPeer> old;  // released after the lock
  std::unique_lock lock(target_cell().mutex);
  // The previous target moves into old, which was declared before lock and is therefore destroyed
  // after the unlock. If this was the last reference, the ClusterPeer is freed outside the lock.
  old = std::exchange(target_cell().target, std::move(target));
}

vorn::async::Notify& get_fastest_mode_enable_notify() {
  static vorn::async::Notify notify;
  return notify;
}
vorn::async::Notify& get_network_change_notify() {
  static vorn::async::Notify notify;
  return notify;
}

}  // namespace global_atomics

void install_tunnel_reconnect_sender(ReconnectSender sender) {
  tunnel_slot().install(std::move(sender));
}
void install_api_reconnect_sender(ReconnectSender sender) { api_slot().install(std::move(sender)); }

void trigger_reconnect() { tunnel_slot().trigger(kReconnectPlain); }
void trigger_reconnect_reset_backoff() { tunnel_slot().trigger(kReconnectResetBackoff); }

namespace simple_vorn_quic_client {
void api_trigger_reconnect() { api_slot().trigger(kReconnectPlain); }
void api_trigger_reconnect_reset_backoff() { api_slot().trigger(kReconnectResetBackoff); }
}  // namespace simple_vorn_quic_client

}  // namespace brimlet::hysteria
