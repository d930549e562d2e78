// The tunnel protocol client's process-wide state that the engine's C interface reaches: the
// fastest-mode and cluster flags, the fastest-mode target, the two rate cells, the notifiers
// the setters wake, and the two reconnect queues' sending ends. The client's tasks read and
// wait on them; the setters change them from any thread.
//
//   global_atomics::set_fastest_mode(true);
//   global_atomics::get_fastest_mode_enable_notify().notify_waiters();
//   trigger_reconnect_reset_backoff();             // nothing while no client is built
//
// Locks are short and never held across a wait. Flags are stored with release and loaded
// with acquire ordering. Notifiers wake only tasks already waiting, so waiters re-check the
// state they wait for.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "vorn/async/notify.h"
#include "vorn/async/unbounded_channel.h"

namespace brimlet::hysteria {

// A cluster member the fastest-mode task picked (its node record and address); defined with
// cluster mode.
struct ClusterPeer;

// A reconnect request on a queue: 0 plain, 1 with the backoff reset.
using ReconnectRequest = std::uint8_t;
inline constexpr ReconnectRequest kReconnectPlain = 0;
inline constexpr ReconnectRequest kReconnectResetBackoff = 1;
using ReconnectSender = vorn::async::UnboundedSender<ReconnectRequest>;

namespace global_atomics {

// The fastest-mode flag (initially false).
bool fastest_mode();
void set_fastest_mode(bool on);

// The cluster flag (initially true).
bool cluster_enabled();
void set_cluster_enabled(bool on);

// The upload rate in bytes per second, shared with every Brutal controller; 0 until set.
std::shared_ptr<std::atomic<std::uint64_t>> get_brutal_upload_rate();
void set_brutal_upload_rate(std::uint64_t bytes_per_second);

// The download rate in bytes per second sent to the node; 0 until set, stored as given.
std::int64_t get_cc_rx_rate();
void set_cc_rx_rate(std::int64_t bytes_per_second);

// The fastest-mode target (a shared copy); absent until fastest mode picks one.
std::shared_ptr<const ClusterPeer> get_fastest_mode_target();
void set_fastest_mode_target(std::shared_ptr<const ClusterPeer> target);

// Created on first use.
vorn::async::Notify& get_fastest_mode_enable_notify();
vorn::async::Notify& get_network_change_notify();

}  // namespace global_atomics

// Installed by the client's construction; until then the triggers do nothing.
void install_tunnel_reconnect_sender(ReconnectSender sender);
void install_api_reconnect_sender(ReconnectSender sender);

// Queue a reconnect of the tunnel connection pool. Never block; callable from any thread.
void trigger_reconnect();
void trigger_reconnect_reset_backoff();

namespace simple_vorn_quic_client {
// Queue a reconnect of the client's API link. Never block; callable from any thread.
void api_trigger_reconnect();
void api_trigger_reconnect_reset_backoff();
}  // namespace simple_vorn_quic_client

}  // namespace brimlet::hysteria
