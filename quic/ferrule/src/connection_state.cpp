/*
 * Builds each connection's shared state and applies what the protocol connection reports. An end,
 * whether from a close or a loss, stores the error and wakes every kind of waiter, while each
 * application event wakes only the waiters it concerns. Stream wakers are dropped once woken, so a
 * woken operation must register again under the lock before its next wait; notifiers wake every
 * waiter registered at that moment.
 */
#include "connection_state.h"

#include "vorn/overloaded.h"

namespace ferrule::detail {

uint64_t next_stable_id() {
  // Starts at 1 and only grows; relaxed ordering suffices because only uniqueness is needed.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

ConnectionInner::ConnectionInner(std::unique_ptr<proto::Connection> c, proto::ConnectionHandle h,
                                 vorn::async::UnboundedReceiver<ConnectionEventMsg> ev,
                                 EventSender<EndpointEventMsg> ep_events, std::unique_ptr<UdpSender> s,
                                 std::shared_ptr<Runtime> rt, std::shared_ptr<vorn::async::Notify> dn,
                                 vorn::async::OneshotSender<bool> connected_tx,
                                 vorn::async::OneshotSender<std::monostate> handshake_data_tx)
    : conn(std::move(c)),
      handle(h),
      on_handshake_data(std::move(handshake_data_tx)),
      on_connected(std::move(connected_tx)),
      events(std::move(ev)),
      endpoint_events(std::move(ep_events)),
      sender(std::move(s)),
      runtime(std::move(rt)),
      driver_notify(std::move(dn)),
      driver(driver_notify),
      stable_id(next_stable_id()) {}

bool ConnectionInner::check_0rtt() const {
  // A server always answers true; a client only while the handshake runs.
  return conn->is_handshaking() || conn->side() == proto::Side::kServer;
}

void ConnectionInner::close(VarInt error_code, proto::Bytes reason) {
  // The protocol connection is told first, then LocallyClosed is stored and waiters are woken, and
  // last the driver is woken so it sends the close.
  conn->close(runtime->now(), error_code, std::move(reason));
  terminate(ConnectionError::LocallyClosed{});
  wake();
}

void ConnectionInner::terminate(ConnectionError reason) {
  // Stored before any notification, so each woken waiter that takes the lock finds the error.
  error = std::move(reason);
  if (on_handshake_data) {
    (void)on_handshake_data->send(std::monostate{});
    on_handshake_data.reset();
  }
  wake_all_streams();
  for (proto::Dir d : {proto::Dir::kUni, proto::Dir::kBi}) stream_budget[static_cast<size_t>(d)].notify_waiters();
  for (proto::Dir d : {proto::Dir::kUni, proto::Dir::kBi}) stream_incoming[static_cast<size_t>(d)].notify_waiters();
  datagram_received.notify_waiters();
  datagrams_unblocked.notify_waiters();
  if (on_connected) {
    (void)on_connected->send(false);
    on_connected.reset();
  }
  handshake_confirmed_notify.notify_waiters();
  // Every stopped notifier is woken and the map is emptied.
  for (auto& [id, n] : stopped) n->notify_waiters();
  stopped.clear();
  closed.notify_waiters();
}

void ConnectionInner::wake_all_streams() {
  // Each waker is called once and the map emptied; an operation that blocks again must register
  // again.
  for (auto& [id, w] : blocked_writers) w.wake();
  blocked_writers.clear();
  for (auto& [id, w] : blocked_readers) w.wake();
  blocked_readers.clear();
}

void ConnectionInner::wake_reader(proto::StreamId id) {
  // Only a stream that registered is woken; the entry is erased, so a second Readable for the same
  // stream does nothing until it registers again.
  if (auto it = blocked_readers.find(id); it != blocked_readers.end()) {
    it->second.wake();
    blocked_readers.erase(it);
  }
}

void ConnectionInner::wake_writer(proto::StreamId id) {
  if (auto it = blocked_writers.find(id); it != blocked_writers.end()) {
    it->second.wake();
    blocked_writers.erase(it);
  }
}

void ConnectionInner::notify_stopped(proto::StreamId id) {
  if (auto it = stopped.find(id); it != stopped.end()) {
    it->second->notify_waiters();
    stopped.erase(it);
  }
}

void ConnectionInner::on_event(proto::Event event) {
  std::visit(
      vorn::Overloaded{
          [&](proto::event::HandshakeDataReady&) {
            if (on_handshake_data) {
              (void)on_handshake_data->send(std::monostate{});
              on_handshake_data.reset();
            }
          },
          [&](proto::event::Connected&) {
            connected = true;
            if (on_connected) {
              (void)on_connected->send(false);  // no early data is ever offered
              on_connected.reset();
            }
            // A client's 0-RTT streams learn here that their data was not accepted.
            if (conn->side() == proto::Side::kClient) {
              wake_all_streams();
              // Unlike in terminate, the stopped entries stay registered here.
              for (auto& [id, n] : stopped) n->notify_waiters();
            }
          },
          [&](proto::event::HandshakeConfirmed&) {
            // Set before the notification, so a waiter that checks under the lock sees it.
            handshake_confirmed = true;
            handshake_confirmed_notify.notify_waiters();
          },
          [&](proto::event::ConnectionLost& lost) { terminate(std::move(lost.reason)); },
          [&](proto::event::Stream& s) {
            std::visit(vorn::Overloaded{
                           [&](proto::stream_event::Opened& o) {
                             // The accept waiters for that direction wake and retry accept_stream.
                             stream_incoming[static_cast<size_t>(o.dir)].notify_waiters();
                           },
                           [&](proto::stream_event::Readable& r) { wake_reader(r.id); },
                           [&](proto::stream_event::Writable& w) { wake_writer(w.id); },
                           [&](proto::stream_event::Finished& f) { notify_stopped(f.id); },
                           [&](proto::stream_event::Stopped& st) {
                             notify_stopped(st.id);
                             // Stopped also wakes the stream's blocked writer, so its next step
                             // sees the stop.
                             wake_writer(st.id);
                           },
                           [&](proto::stream_event::Available& a) {
                             // The peer allows more streams in this direction, so open_stream
                             // waiters retry.
                             stream_budget[static_cast<size_t>(a.dir)].notify_waiters();
                           },
                       },
                       s.event);
          },
          [&](proto::event::DatagramReceived&) { datagram_received.notify_waiters(); },
          [&](proto::event::DatagramsUnblocked&) { datagrams_unblocked.notify_waiters(); },
      },
      event);
}

}  // namespace ferrule::detail
