/*
 * Holds the tunnel client's process-wide state as function-local statics and atomics. The node
 * list, the probe latencies and the node names sit behind shared mutexes, and readers copy values
 * out. Close reasons sit in a vector behind a plain mutex, while flags and counters are lone
 * atomics. Two notifiers are created by their first waiter, so a raise before anyone waits does
 * nothing; the pool-ready notifier is a plain static. Each accessor holds its lock only for the
 * copy or the update.
 */
#include "shared_state.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace brimlet::hysteria::global_atomics {

namespace {

struct NodeList {
  std::shared_mutex mutex;
  std::vector<vorn::VpnNode> nodes;
};
// Built on its first call, which the language makes thread-safe, so the order in which files are
// initialized does not matter.
NodeList& node_list() {
  static NodeList list;
  return list;
}

struct ProbeResults {
  std::shared_mutex mutex;
  std::map<std::string, double> by_code;
};
ProbeResults& probe_results() {
  static ProbeResults results;
  return results;
}

// A notifier made by its first user, so that a raise before that reaches nobody and
// creates nothing.
class LazyNotify {
 public:
  // call_once makes concurrent first users agree on a single Notify. The release store pairs with
  // the acquire loads, so any caller that sees the pointer also sees the finished object.
  vorn::async::Notify& get() {
    std::call_once(once_, [this] {
      auto* n = new vorn::async::Notify();  // lives for the process
      notify_.store(n, std::memory_order_release);
    });
    return *notify_.load(std::memory_order_acquire);
  }
  // Null until get() has run once, which lets a raise skip a notifier nobody has asked for.
  vorn::async::Notify* existing() const { return notify_.load(std::memory_order_acquire); }

 private:
  std::once_flag once_;
  std::atomic<vorn::async::Notify*> notify_{nullptr};
};

LazyNotify g_nodes_loaded;
LazyNotify g_first_probe_done;

std::atomic<bool> g_switch_pending{false};
std::atomic<std::uint64_t> g_generation{0};
std::atomic<std::uint64_t> g_next_conn_index{0};

struct NameCache {
  std::shared_mutex mutex;
  std::map<std::string, std::string> names;  // by address text (scope ids kept)
};
NameCache& name_cache() {
  static NameCache cache;
  return cache;
}

struct CloseReasons {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::string>> entries;
};
CloseReasons& close_reasons() {
  static CloseReasons reasons;
  return reasons;
}

}  // namespace

std::vector<vorn::VpnNode> get_all_vpn_nodes() {
  std::shared_lock lock(node_list().mutex);
  return node_list().nodes;
}

void replace_vpn_nodes(std::vector<vorn::VpnNode> nodes) {
  // old is declared before the lock, so the previous list is destroyed after the lock is released,
  // keeping its freeing out of the locked section.
  std::vector<vorn::VpnNode> old;  // released after the lock
  std::unique_lock lock(node_list().mutex);
  old = std::exchange(node_list().nodes, std::move(nodes));
}

vorn::async::Notify& get_nodes_loaded_notify() { return g_nodes_loaded.get(); }

void notify_nodes_loaded() {
  // notify_waiters wakes only tasks already registered; nothing is kept for later waiters.
  if (vorn::async::Notify* n = g_nodes_loaded.existing()) n->notify_waiters();
}

std::optional<double> get_node_probe_ms(const std::string& code) {
  std::shared_lock lock(probe_results().mutex);
  auto it = probe_results().by_code.find(code);
  if (it == probe_results().by_code.end()) return std::nullopt;
  return it->second;
}

void set_probe_results(const std::vector<std::pair<std::string, double>>& results) {
  std::unique_lock lock(probe_results().mutex);
  // Merges the results: codes missing from this batch keep their earlier latency, and a code
  // repeated within one batch ends with its last value.
  for (const auto& [code, ms] : results) probe_results().by_code[code] = ms;
}

vorn::async::Notify& get_first_probe_done_notify() { return g_first_probe_done.get(); }

void notify_first_probe_done() {
  // notify_one keeps one wake-up when nobody waits, as the header states, so a probe pass that
  // ends before its waiter registers is not lost.
  if (vorn::async::Notify* n = g_first_probe_done.existing()) n->notify_one();
}

void set_fastest_switch_pending() { g_switch_pending.store(true, std::memory_order_release); }
bool take_fastest_switch_pending() {
  // exchange reads and clears in one step, so when several callers take the flag at once, only one
  // of them sees true.
  return g_switch_pending.exchange(false, std::memory_order_acq_rel);
}

std::uint64_t advance_connection_generation() {
  // Returns the new value: the first call gives 1, so a generation of 0 means no reconnect has
  // started yet.
  return g_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
}
std::uint64_t connection_generation() { return g_generation.load(std::memory_order_acquire); }

// Relaxed ordering is enough because only a distinct value per call matters, not ordering with
// other memory.
std::uint64_t next_conn_index() { return g_next_conn_index.fetch_add(1, std::memory_order_relaxed); }

vorn::async::Notify& get_pool_ready_notify() {
  static vorn::async::Notify notify;
  return notify;
}

std::optional<std::string> cached_node_name(const SocketAddr& addr) {
  std::shared_lock lock(name_cache().mutex);
  // Keyed by the full address text, so the same IP on two ports makes two separate entries.
  auto it = name_cache().names.find(addr.to_string());
  if (it == name_cache().names.end()) return std::nullopt;
  return it->second;
}

void cache_node_name(const SocketAddr& addr, std::string name) {
  std::unique_lock lock(name_cache().mutex);
  name_cache().names[addr.to_string()] = std::move(name);
}

void forget_node_name(const SocketAddr& addr) {
  std::unique_lock lock(name_cache().mutex);
  name_cache().names.erase(addr.to_string());
}

void clear_node_names() {
  std::unique_lock lock(name_cache().mutex);
  name_cache().names.clear();
}

void add_close_reason(std::uint64_t connection, std::string reason) {
  std::lock_guard lock(close_reasons().mutex);
  close_reasons().entries.emplace_back(connection, std::move(reason));
}

std::optional<std::string> take_close_reason(std::uint64_t connection) {
  std::lock_guard lock(close_reasons().mutex);
  auto& entries = close_reasons().entries;
  // A linear search that takes and removes the first entry for the connection, so each reason is
  // read once; a second entry for the same connection waits for the next take.
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->first == connection) {
      std::string reason = std::move(it->second);
      entries.erase(it);
      return reason;
    }
  }
  return std::nullopt;
}

}  // namespace brimlet::hysteria::global_atomics
