// The one QUIC connection to the API server that the service keeps up for as long as it
// runs. A single loop task makes every connection attempt; it wakes only for a reconnect
// request or the end of a backoff delay. Per connection a monitor notices its end and a
// push reader hands the server's pushes on. Requests take the connection from the slot and
// use a stream of their own.
#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ferrule/connection.h"
#include "link/api_link.h"
#include "link/quic_client.h"
#include "vorn/async/notify.h"
#include "vorn/async/task.h"
#include "vorn/async/unbounded_channel.h"

namespace vorn::api {

class AlwaysOnQuicClient final : public ApiLink, public std::enable_shared_from_this<AlwaysOnQuicClient> {
 public:
  static constexpr std::size_t kPushCapacity = 128;

  // Tasks run on `executor`.
  static std::shared_ptr<AlwaysOnQuicClient> create(asio::any_io_executor executor,
                                                    std::shared_ptr<const QuicClient> client);

  void start() override;
  asio::awaitable<Result<PbMessage, LinkError>> send_message_with_response(const PbMessage& message) override;
  asio::awaitable<Result<void, LinkError>> send_message_without_response(PbMessage message) override;
  async::BroadcastReceiver<PbMessage> subscribe_pushes() override;
  async::WatchReceiver<std::uint64_t> watch_connections() override;
  bool has_connection() const override;
  void request_reconnect(bool reset) override;
  bool drop_connection(std::string_view reason) override;
  void shutdown() override;

  // The connection in the slot, or the next one within the acquire time limit.
  asio::awaitable<Result<ferrule::Connection, LinkError>> acquire_connection(std::string short_id);

 private:
  AlwaysOnQuicClient(asio::any_io_executor executor, std::shared_ptr<const QuicClient> client);

  const LinkSettings& settings() const { return client_->settings(); }
  // Under mu_: the slot's connection unless it has already ended.
  std::optional<ferrule::Connection> live_locked() const;
  std::optional<ferrule::Connection> live() const;
  void trigger_reconnect() { request_reconnect(false); }

  using Streams = std::pair<ferrule::SendStream, ferrule::RecvStream>;
  // Acquire, open a stream, write the request and finish the sending direction.
  asio::awaitable<Result<Streams, LinkError>> send_request(const PbMessage& message, std::string sid,
                                                           const char* write_failure);
  asio::awaitable<Result<PbMessage, LinkError>> exchange(const PbMessage& message, std::string sid);
  asio::awaitable<Result<void, LinkError>> deliver(const PbMessage& message, std::string sid);

  static asio::awaitable<void> run_connection_loop(std::shared_ptr<AlwaysOnQuicClient> self,
                                                   async::UnboundedReceiver<bool> reconnects);
  // Waits out the backoff after `failures` failures, or less when a reset arrives.
  static asio::awaitable<bool> wait_backoff(std::shared_ptr<AlwaysOnQuicClient> self,
                                            async::UnboundedReceiver<bool>& reconnects, std::uint32_t failures);
  void on_connected(Connected connected);
  static asio::awaitable<void> monitor_connection(std::shared_ptr<AlwaysOnQuicClient> self,
                                                  ferrule::Connection conn);
  static asio::awaitable<void> read_pushes(ferrule::Connection conn, async::BroadcastSender<PbMessage> pushes);
  static asio::awaitable<void> read_push(ferrule::RecvStream stream, async::BroadcastSender<PbMessage> pushes);

  asio::any_io_executor executor_;
  std::shared_ptr<const QuicClient> client_;
  async::Notify ready_;
  async::BroadcastSender<PbMessage> pushes_;

  mutable std::mutex mu_;
  std::optional<ferrule::Connection> slot_;
  std::uint32_t failures_ = 0;  // failed attempts in a row (saturating)
  std::optional<async::UnboundedSender<bool>> reconnect_tx_;
  std::optional<async::UnboundedReceiver<bool>> reconnect_rx_;  // until start() takes it
  async::AbortHandle loop_;
  async::WatchSender<std::uint64_t> connections_;
  std::uint64_t connection_count_ = 0;
  bool stopped_ = false;
};

}  // namespace vorn::api
