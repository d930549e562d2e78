// The tunnel client's process-wide state beyond what the engine's C interface reaches
// (brimlet/proxy/hysteria/client_state.h): the node list and the probe results, the
// notifiers between the client's tasks, the pool's counters, the node-name cache and the
// close reasons of connections the client ended itself.
//
// Locks are short and never held across a wait. Notifiers wake only the tasks already
// registered (Notify::notified() before the check); FIRST_PROBE_DONE keeps one wake-up.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <vorn/proto/VornAPI.pb.h>

#include "brimlet/session.h"
#include "vorn/async/notify.h"

namespace brimlet::hysteria::global_atomics {

// The node list: a copy, and a whole replacement.
std::vector<vorn::VpnNode> get_all_vpn_nodes();
void replace_vpn_nodes(std::vector<vorn::VpnNode> nodes);

// NODES_LOADED_NOTIFY, made on first use. notify_nodes_loaded wakes its waiters and does
// nothing (creates nothing) while nobody ever asked for it.
vorn::async::Notify& get_nodes_loaded_notify();
void notify_nodes_loaded();

// Probe latencies in milliseconds by node code; negative: the probe failed.
std::optional<double> get_node_probe_ms(const std::string& code);
void set_probe_results(const std::vector<std::pair<std::string, double>>& results);

// FIRST_PROBE_DONE_NOTIFY: made by its first waiter; after each probe pass one waiter is
// woken, or one wake-up kept for the next, but only once it exists.
vorn::async::Notify& get_first_probe_done_notify();
void notify_first_probe_done();

// FASTEST_SWITCH_PENDING: set before the fastest-mode task asks for its reconnect; one
// reconnect takes it.
void set_fastest_switch_pending();
bool take_fastest_switch_pending();

// CONNECTION_GENERATION: one more at the start of every reconnect of the pool.
std::uint64_t advance_connection_generation();
std::uint64_t connection_generation();

// NEXT_CONN_INDEX: the round-robin counter of stream opens.
std::uint64_t next_conn_index();

// POOL_READY_NOTIFY: raised after every pool replacement.
vorn::async::Notify& get_pool_ready_notify();

// NODE_NAME_CACHE: node display names by tunnel address.
std::optional<std::string> cached_node_name(const SocketAddr& addr);
void cache_node_name(const SocketAddr& addr, std::string name);
void forget_node_name(const SocketAddr& addr);
void clear_node_names();

// CLOSE_REASONS: why the client itself ended a connection (by its identity number), for the
// connection's monitor to read once.
void add_close_reason(std::uint64_t connection, std::string reason);
std::optional<std::string> take_close_reason(std::uint64_t connection);

}  // namespace brimlet::hysteria::global_atomics
