// The tunnel's own link to the API server: one QUIC connection kept up by a reconnect loop of
// the same shape as the node pool's, requests on bidirectional streams, node lists pushed on
// unidirectional ones. Every node list that arrives replaces the node list and routes every
// node address directly (DIRECT_IPS), so that the tunnel's own traffic to the nodes never
// enters the tunnel.
//
//   auto api = std::make_shared<SimpleVornQuicClient>("api.example:443", "DEVICE", rx, settings, lifetime);
//   lifetime.spawn(api->run_connection_loop(), "api-loop");
//   auto reply = co_await api->send_request(api->request_vpn_nodes());
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include <vorn/proto/VornAPI.pb.h>

#include "brimlet/proxy/hysteria/tunnel_client_settings.h"
#include "ferrule/connection.h"
#include "ferrule/proto/config.h"
#include "lifetime.h"
#include "reconnect_queue.h"
#include "vorn/async/notify.h"
#include "vorn/async/rw_lock.h"
#include "vorn/result.h"
#include "vorn_api_mini_proto.h"

namespace brimlet::hysteria {

class SimpleVornQuicClient : public std::enable_shared_from_this<SimpleVornQuicClient> {
 public:
  // `address`: host, ':', port. Holds `settings` and `lifetime` by reference: both belong to
  // the tunnel client, which outlives the link.
  SimpleVornQuicClient(std::string address, std::string device_id, ReconnectReceiver reconnect_rx,
                       const TunnelClientSettings& settings, Lifetime& lifetime);

  // The reconnect loop; runs until its queue closes. Call once.
  asio::awaitable<void> run_connection_loop();
  // One connection attempt: "无效的地址格式: {}", "DNS 解析失败: {}", "绑定 QUIC UDP socket
  // 失败: {}", "QUIC 连接超时 ({}s)", "QUIC 连接失败: {}".
  asio::awaitable<vorn::Result<ferrule::Connection, ApiError>> connect_to_api(ferrule::proto::ClientConfig config);

  // One request and its answer, within the request limit (30 s).
  asio::awaitable<vorn::Result<vorn::PbMessage, ApiError>> send_request(vorn::PbMessage request);
  // VPN_NODES with a new request id and this device's id.
  vorn::PbMessage request_vpn_nodes() const;
  // Requests the node list until one arrives, each retry after the link's next connect.
  asio::awaitable<void> run_node_list_task();

  // The next raise of API_CONN_READY_NOTIFY.
  static asio::awaitable<void> wait_api_conn_ready();

 private:
  asio::awaitable<vorn::Result<vorn::PbMessage, ApiError>> exchange(const vorn::PbMessage& request,
                                                                    const std::string& label,
                                                                    const std::string& id);
  asio::awaitable<std::optional<ferrule::Connection>> current() const;
  void start_push_reader(ferrule::Connection conn);
  void start_connection_monitor(ferrule::Connection conn);
  asio::awaitable<void> read_pushes(ferrule::Connection conn);
  asio::awaitable<void> monitor(ferrule::Connection conn);

  std::string address_;
  std::string device_id_;
  std::optional<ReconnectReceiver> reconnect_rx_;
  const TunnelClientSettings& settings_;
  Lifetime& lifetime_;
  mutable vorn::async::RwLock slot_lock_;
  std::optional<ferrule::Connection> slot_;  // under slot_lock_
};

namespace simple_vorn_quic_client {

// API_CONN_READY_NOTIFY: raised after every successful connection of the link.
vorn::async::Notify& api_conn_ready_notify();

// Replaces the node list with the response's nodes (country keys in order) and adds every
// node address to DIRECT_IPS; wakes the node list's waiters.
void sync_nodes(const vorn::VpnNodesResponse& response);

}  // namespace simple_vorn_quic_client

}  // namespace brimlet::hysteria
