// The shared state of one endpoint: the socket, the protocol endpoint and the table of its
// connections' event queues, under one plain lock. The driver holds the lock for a whole
// poll; connect() and close() hold it briefly. It is never held together with a
// connection's lock: the two sides only exchange queued events.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "connection_state.h"
#include "event_queue.h"
#include "ferrule/proto/endpoint.h"
#include "ferrule/runtime.h"
#include "recv_buffers.h"
#include "vorn/async/notify.h"
#include "work_limiter.h"

namespace ferrule::detail {

// Datagram messages per receive call.
inline constexpr size_t kRecvBatch = 32;

struct EndpointInner {
  EndpointInner(std::shared_ptr<const proto::EndpointConfig> config, std::unique_ptr<AsyncUdpSocket> socket,
                bool allow_mtud, bool ipv6, std::shared_ptr<Runtime> runtime);

  // ---- Under `mu` --------------------------------------------------------------------------
  std::mutex mu;
  std::unique_ptr<AsyncUdpSocket> socket;
  // The endpoint's own sender, for stateless responses.
  std::unique_ptr<UdpSender> sender;
  proto::Endpoint proto;
  bool ipv6;
  vorn::async::UnboundedReceiver<EndpointEventMsg> events;
  bool driver_gone = false;
  // Each live connection's event queue, by handle.
  std::map<proto::ConnectionHandle, EventSender<ConnectionEventMsg>> connections;
  // Cloned into every new connection.
  EventSender<EndpointEventMsg> events_tx;
  // Set by close(): every connection, also one made later, is told to close so.
  std::optional<CloseRequest> close;
  RecvBuffers recv_buffers;
  std::array<udp::RecvInfo, kRecvBatch> recv_meta{};
  std::vector<uint8_t> response_buf;
  WorkLimiter limiter;
  std::optional<proto::ClientConfig> default_client_config;
  uint64_t outgoing_handshakes = 0;

  // ---- Fixed at creation, or thread-safe by themselves ---------------------------------------
  const std::shared_ptr<Runtime> runtime;
  const std::shared_ptr<vorn::async::Notify> driver_notify;
  const Waker driver;
  // `Endpoint` handles alive; the driver ends once there are none and no connection is left.
  std::atomic<uint64_t> handles{0};
  // Notified when the last connection drained (and when the driver ends).
  vorn::async::Notify idle;
};

// Spawns the driver of a new endpoint on its runtime.
void spawn_endpoint_driver(const std::shared_ptr<EndpointInner>& endpoint);

}  // namespace ferrule::detail
