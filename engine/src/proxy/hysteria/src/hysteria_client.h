// The tunnel client: the pool of authenticated node connections that the tunnel outbound
// opens its TCP and UDP streams on, and the connection loop that builds the pool and rebuilds
// it on every reconnect request (a connection that died, an emptied pool, the engine's C
// interface, fastest mode). One per engine start; its tasks run on the engine's runtime.
//
//   auto client = HysteriaClient::create(tunnel_settings, server_ip, ex, settings);
//   co_await (*client)->connect();                     // the loop runs from now on
//   auto s = co_await (*client)->tcp_connect(SocksAddr::domain("example.org", 443));
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brimlet/config/config.h"
#include "brimlet/proxy/hysteria/tunnel_client.h"
#include "brimlet/proxy/hysteria/tunnel_client_settings.h"
#include "cluster_peer.h"
#include "ferrule/connection.h"
#include "lifetime.h"
#include "member_links.h"
#include "reconnect_queue.h"
#include "simple_vorn_quic_client.h"
#include "vorn/async/rw_lock.h"
#include "vorn/result.h"

namespace brimlet::hysteria {

// A new stream on a pooled connection, with the connection it is on and the node's name
// (empty when the node list does not name it).
struct OpenedStream {
  ferrule::SendStream send;
  ferrule::RecvStream recv;
  ferrule::Connection conn;
  std::string node_name;
};

// Where the connection loop connects: the configured server, or the fastest-mode target.
struct PrimaryNode {
  SocketAddr addr;
  std::string name;  // empty for the configured server
  std::string auth;
};

class HysteriaClient final : public TunnelClient,
                             public std::enable_shared_from_this<HysteriaClient> {
 public:
  // Installs the reconnect queues' senders, the pool's and the API link's (replacing an
  // earlier client's).
  static vorn::Result<std::shared_ptr<HysteriaClient>, std::string> create(
      const TunnelSettings& config, const asio::ip::address& server,
      const asio::any_io_executor& ex, TunnelClientSettings settings);

  std::shared_ptr<OutboundHandler> outbound(std::string tag, std::vector<SocketAddr> servers) override;
  // Starts the API link's loop (after queueing one request) and the node-list task.
  asio::awaitable<void> activate() override;
  // Starts the fastest-mode task.
  asio::awaitable<void> run_fastest_mode() override;
  // Queues one reconnect request and starts the connection loop; returns at once.
  asio::awaitable<void> connect() override;
  asio::awaitable<void> shutdown() override;

  // A bidirectional stream on the pool, three attempts. Fails with "连接仍不可用" (no pool
  // within `first_pool_wait`), "连接池已空, 上次错误: {}", or the last attempt's error.
  asio::awaitable<vorn::Result<OpenedStream, std::string>> open_bi_stream();
  // Round robin over `pool` (not empty), with the node's name.
  std::pair<ferrule::Connection, std::string> pick_connection(
      const std::vector<ferrule::Connection>& pool) const;
  // The display name of the node at `addr`; empty when no node matches.
  std::string resolve_node_name(const SocketAddr& addr) const;
  // Takes `conn` out of the pool; an emptied pool asks for a reconnect.
  asio::awaitable<void> remove_dead_connection(const ferrule::Connection& conn);
  asio::awaitable<std::size_t> pool_size() const;
  // The pool's members for the primary (cluster mode, 3.105); never empty.
  std::vector<ClusterPeer> find_cluster_peers(const SocketAddr& primary, const std::string& auth) const;

  // A stream to `destination` with its TCP request header written (two attempts).
  asio::awaitable<vorn::Result<OpenedStream, std::string>> tcp_connect(const SocksAddr& destination);
  // The same with the UDP request header.
  asio::awaitable<vorn::Result<OpenedStream, std::string>> udp_connect(const SocksAddr& destination);

  const TunnelClientSettings& settings() const { return settings_; }
  const SocketAddr& server() const { return server_; }

  HysteriaClient(const TunnelSettings& config, SocketAddr server, asio::any_io_executor ex,
                 TunnelClientSettings settings, ReconnectReceiver reconnect_rx,
                 ReconnectReceiver api_reconnect_rx);

  SimpleVornQuicClient& api() { return *api_; }

 private:
  // Runs `body` as a task of the client's lifetime, keeping the client alive meanwhile.
  vorn::async::AbortHandle spawn(asio::awaitable<void> body, std::string name);
  asio::awaitable<void> run_connection_loop(ReconnectReceiver rx);
  asio::awaitable<PrimaryNode> choose_primary(ReconnectReceiver& rx);
  // One connect of the whole pool: at least one member connected (the pool is replaced), none
  // did, or the client settings could not be built.
  enum class PoolOutcome { kConnected, kFailed, kNoSettings };
  asio::awaitable<PoolOutcome> connect_pool(const PrimaryNode& primary);
  void start_connection_monitor(ferrule::Connection conn, ClusterPeer peer);
  // Cluster mode: the manager that follows node-list changes, the probe of same-city nodes,
  // and the reconnect of one lost member (cluster_tasks.cpp).
  void start_cluster_tasks(const PrimaryNode& primary);
  void stop_cluster_tasks();
  asio::awaitable<void> run_cluster_manager(PrimaryNode primary);
  asio::awaitable<void> adjust_cluster(const PrimaryNode& primary);
  asio::awaitable<void> run_city_probe(SocketAddr primary);
  void spawn_member_reconnect(ClusterPeer peer, std::uint64_t generation);
  asio::awaitable<void> run_member_reconnect(ClusterPeer peer, std::uint64_t generation);
  // Connects `members` in parallel; the successes, paired with their member, in member order,
  // held until the caller hands them over to the pool. `lines` are the caller's log lines.
  struct MemberLines {
    const char* task_failed;  // (error)
    const char* failed;       // (name, address, error)
    const char* connected;    // (name, address, RTT); nullptr: none
  };
  asio::awaitable<MemberLinks> connect_members(const std::vector<ClusterPeer>& members,
                                               const ferrule::proto::ClientConfig& config,
                                               const MemberLines& lines);
  asio::awaitable<void> monitor_connection(ferrule::Connection conn, ClusterPeer peer);
  asio::awaitable<void> close_after_grace(ferrule::Connection conn);
  // How a kind of stream request reports its failures.
  struct StreamRequest {
    std::uint64_t type;
    const char* timeout_text;  // the header write timed out: ({}s, diagnosis)
    std::string (*describe)(const std::string& error);
    const char* failure_log;  // (node name, error)
    const char* close_reason;
    std::string (*last_error)(const std::string& node, const std::string& error);
    const char* retry_log;  // (next attempt, attempts, connections left)
  };
  // A stream with its request header written; two attempts, the failed connection given up
  // after each.
  asio::awaitable<vorn::Result<OpenedStream, std::string>> request_stream(const StreamRequest& kind,
                                                                          const SocksAddr& destination);
  // Writes a stream's request header under the header limit; the failure's text.
  asio::awaitable<vorn::Result<void, std::string>> write_header(OpenedStream& s,
                                                                 std::vector<std::uint8_t> header,
                                                                 std::string_view timeout_text);

  TunnelSettings config_;
  SocketAddr server_;
  TunnelClientSettings settings_;
  Lifetime lifetime_;

  std::mutex rx_mutex_;
  std::optional<ReconnectReceiver> reconnect_rx_;  // taken once by connect()

  mutable vorn::async::RwLock pool_lock_;
  std::vector<ferrule::Connection> pool_;  // under pool_lock_

  std::shared_ptr<SimpleVornQuicClient> api_;
  vorn::async::AbortHandle cluster_manager_;
  vorn::async::AbortHandle city_probe_;
};

// Why a write on `conn` may be stuck: the connection's end, or which credit ran out.
std::string stall_diagnosis(const ferrule::Connection& conn);

}  // namespace brimlet::hysteria
