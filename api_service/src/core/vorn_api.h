// The service core: the one object through which the service reaches the API server and
// keeps what outlives every UI connection — the broadcasts of node lists, configurations
// and chat events to the connected UIs, the latency cache, the last node list, the last VPN
// status and the probe bookkeeping.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <vorn/proto/VornAPI.pb.h>

#include "core/api_error.h"
#include "vorn/api/core_settings.h"
#include "core/node_annotation.h"
#include "ferrule/proto/config.h"
#include "link/api_link.h"
#include "vorn/async/broadcast.h"
#include "vorn/async/task.h"
#include "vorn/result.h"

namespace vorn::api {

class VornAPI : public std::enable_shared_from_this<VornAPI> {
 public:
  static constexpr std::size_t kNodesCapacity = 16;
  static constexpr std::size_t kConfigCapacity = 16;
  static constexpr std::size_t kChatCapacity = 64;

  // Tasks run on `executor`; `link` is not started until the first start().
  static std::shared_ptr<VornAPI> create(asio::any_io_executor executor, std::shared_ptr<ApiLink> link,
                                         CoreSettings settings = {});

  // The first start connects the link and starts the push and reconnection handlers; every
  // start fetches the configuration (again) with its request.
  void start(ClientConfigRequest request);

  // An envelope of `type` with the next id of the service's own counter ("1", "2", ...).
  static PbMessage create_base_message(MessageType type);

  // One retry of the identical envelope, unless the first attempt ran out of its time limit.
  // `message` must outlive the wait (it is not copied).
  asio::awaitable<Result<PbMessage, APIError>> send_request_with_response(const PbMessage& message);
  asio::awaitable<Result<void, APIError>> send_request_without_response(PbMessage message);

  // ---- Configuration ----
  // One fetch task at a time: a newer request replaces a task still retrying.
  void init_client_config(ClientConfigRequest request);
  asio::awaitable<Result<ClientConfigResponse, APIError>> request_client_config(ClientConfigRequest request);

  // ---- Latency probes ----
  asio::awaitable<void> request_speed_test();
  asio::awaitable<void> ping_nodes(VpnNodesResponse list);
  // Sends the annotated and sorted copy to the connected UIs (none connected: dropped).
  void broadcast(const VpnNodesResponse& list);

  // ---- Local messages ----
  void set_vpn_status(const LocalVpnStatusRequest& status);
  void inject_vpn_status(UserStatisticsRequest& statistics) const;
  void inject_node_speeds(UserStatisticsRequest& statistics) const;
  void notify_network_change();
  void on_foreground();

  // ---- For the IPC server's push forwarders ----
  async::BroadcastReceiver<VpnNodesResponse> subscribe_nodes() const { return nodes_tx_.subscribe(); }
  async::BroadcastReceiver<ClientConfigResponse> subscribe_config() const { return config_tx_.subscribe(); }
  async::BroadcastReceiver<ChatPushEvent> subscribe_chat() const { return chat_tx_.subscribe(); }

  // A probe's result (negative: failed) into the latency cache.
  void record_ping(const std::string& address, double latency_ms);

  ApiLink& link() const { return *link_; }
  std::optional<VpnNodesResponse> last_nodes() const;
  PingSnapshot ping_snapshot() const;

  // Ends the core's tasks and the link, for a clean exit.
  void shutdown();

 private:
  VornAPI(asio::any_io_executor executor, std::shared_ptr<ApiLink> link, CoreSettings settings);

  void store_nodes(const VpnNodesResponse& list);
  void log_summary(const std::map<std::string, std::string>& names) const;
  static asio::awaitable<void> handle_pushes(std::shared_ptr<VornAPI> self,
                                             async::BroadcastReceiver<PbMessage> pushes);
  static asio::awaitable<void> refetch_on_reconnect(std::shared_ptr<VornAPI> self,
                                                    async::WatchReceiver<std::uint64_t> connections);
  static asio::awaitable<void> fetch_client_config(std::shared_ptr<VornAPI> self, ClientConfigRequest request);
  static asio::awaitable<std::optional<double>> ping_node(std::string address, std::int32_t port,
                                                          ferrule::proto::ClientConfig config,
                                                          std::chrono::milliseconds limit);

  asio::any_io_executor executor_;
  std::shared_ptr<ApiLink> link_;
  const CoreSettings settings_;
  async::BroadcastSender<VpnNodesResponse> nodes_tx_;
  async::BroadcastSender<ClientConfigResponse> config_tx_;
  async::BroadcastSender<ChatPushEvent> chat_tx_;
  std::atomic<bool> started_{false};

  mutable std::mutex mu_;
  std::optional<VpnNodesResponse> last_nodes_;
  PingSnapshot ping_cache_;
  LocalVpnStatusRequest vpn_status_;
  ClientConfigRequest current_request_;  // the newest start's, for re-fetches after a reconnection
  async::AbortHandle fetch_;
  async::AbortHandle push_handler_;
  async::AbortHandle reconnection_handler_;

  // The end of the last probe run on the monotonic clock, in nanoseconds; 0: never.
  std::atomic<std::int64_t> last_ping_{0};
  std::atomic<bool> probing_{false};
};

}  // namespace vorn::api
