// The shared state of one connection: the protocol connection and everything the driver
// and the application operations hand each other, under one plain lock. The driver holds
// the lock for a whole poll; application operations hold it for one step. Waiting is done
// outside the lock, on a waker or notifier registered while it was held.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "event_queue.h"
#include "ferrule/connection.h"
#include "ferrule/proto/connection/connection.h"
#include "ferrule/proto/endpoint.h"
#include "ferrule/runtime.h"
#include "vorn/async/notify.h"
#include "vorn/async/oneshot.h"
#include "vorn/async/unbounded_channel.h"

namespace ferrule::detail {

// What the endpoint asks of a connection.
struct CloseRequest {
  VarInt error_code;
  proto::Bytes reason;
};
// Datagrams of one receive call for one connection, in the order they came.
struct DatagramBatch {
  std::vector<proto::connection_event::Datagram> datagrams;
};
using ConnectionEventMsg = std::variant<CloseRequest, proto::ConnectionEvent, DatagramBatch>;

// What a connection asks of its endpoint.
struct EndpointEventMsg {
  proto::ConnectionHandle handle;
  proto::EndpointEvent event;
};

// A transmit produced but not (fully) written because the socket had no room; `sent`
// datagrams of it went out already.
struct BufferedTransmit {
  proto::Transmit transmit;
  size_t sent = 0;
};

struct ConnectionInner {
  ConnectionInner(std::unique_ptr<proto::Connection> conn, proto::ConnectionHandle handle,
                  vorn::async::UnboundedReceiver<ConnectionEventMsg> events,
                  EventSender<EndpointEventMsg> endpoint_events, std::unique_ptr<UdpSender> sender,
                  std::shared_ptr<Runtime> runtime, std::shared_ptr<vorn::async::Notify> driver_notify,
                  vorn::async::OneshotSender<bool> on_connected,
                  vorn::async::OneshotSender<std::monostate> on_handshake_data);

  // ---- Under `mu` --------------------------------------------------------------------------
  std::mutex mu;
  std::unique_ptr<proto::Connection> conn;
  proto::ConnectionHandle handle;
  std::optional<vorn::async::OneshotSender<std::monostate>> on_handshake_data;
  std::optional<vorn::async::OneshotSender<bool>> on_connected;
  bool connected = false;
  bool handshake_confirmed = false;
  std::unique_ptr<AsyncTimer> timer;
  std::optional<Instant> timer_deadline;  // what `timer` is set to
  vorn::async::UnboundedReceiver<ConnectionEventMsg> events;
  EventSender<EndpointEventMsg> endpoint_events;
  std::unordered_map<proto::StreamId, Waker> blocked_writers;
  std::unordered_map<proto::StreamId, Waker> blocked_readers;
  std::unordered_map<proto::StreamId, std::shared_ptr<vorn::async::Notify>> stopped;
  std::optional<ConnectionError> error;  // set once the connection ended; never cleared
  std::unique_ptr<UdpSender> sender;
  std::vector<uint8_t> send_buffer;
  std::optional<BufferedTransmit> buffered;
  // A batch of received datagrams the driver has begun, and the next one to take.
  std::vector<proto::connection_event::Datagram> batch;
  size_t batch_next = 0;

  // ---- Fixed at creation, or thread-safe by themselves --------------------------------------
  const std::shared_ptr<Runtime> runtime;
  const std::shared_ptr<vorn::async::Notify> driver_notify;
  const Waker driver;
  const uint64_t stable_id;
  std::atomic<uint64_t> refs{0};
  // Broadcast wake-ups; register (notified()) under `mu` before waiting.
  std::array<vorn::async::Notify, 2> stream_budget;    // by Dir: the peer allows more streams
  std::array<vorn::async::Notify, 2> stream_incoming;  // by Dir: the peer opened streams
  vorn::async::Notify handshake_confirmed_notify;
  vorn::async::Notify datagram_received;
  vorn::async::Notify datagrams_unblocked;
  vorn::async::Notify closed;

  // ---- Operations, all under `mu` ---------------------------------------------------------
  // Lets the driver send what an operation queued.
  void wake() const { driver.wake(); }
  // 0-RTT data is still good (no early data is offered, so only while the handshake runs).
  bool check_0rtt() const;
  // An application close now: the peer is told, every waiting operation fails with
  // LocallyClosed.
  void close(VarInt error_code, proto::Bytes reason);
  // The connection ended with `reason`: stored, and every waiting operation woken.
  void terminate(ConnectionError reason);
  void wake_all_streams();
  void wake_reader(proto::StreamId id);
  void wake_writer(proto::StreamId id);
  void notify_stopped(proto::StreamId id);
  // One application event of the protocol connection.
  void on_event(proto::Event event);
};

// A number no other connection of the process has had.
uint64_t next_stable_id();

}  // namespace ferrule::detail
