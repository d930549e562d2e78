#include "connection_driver.h"

#include <algorithm>

#include "connection_state.h"
#include "vorn/async/notify.h"
#include "vorn/oslog/log.h"

namespace ferrule::detail {

namespace {

constexpr std::string_view kLog = "ferrule::connection";

// Most datagrams one transmit carries (fewer when the sender or the pacer allows fewer). Each
// transmit is one system call, and on a virtual machine the call costs more than the copy of
// the datagrams, so a burst the pacer lets out goes in as few calls as the socket takes.
constexpr size_t kMaxTransmitDatagrams = 32;
// A poll stops sending once this many datagrams went out and lets other tasks run before it
// goes on: a fast sender must not starve the receiving endpoint driver.
constexpr size_t kMaxDatagramsPerPoll = 64;
// A segmented send is one UDP datagram to the kernel: all of its payload, with the UDP and an
// IPv6 header, must fit the 16-bit length field, or the send is refused and goes out one
// datagram per message.
constexpr size_t kMaxSegmentedBytes = 65535 - 8 - 40;
// Events taken per poll, each datagram of a batch counting as one. The rest waits until what
// they asked for went out: a peer that sends faster than we decrypt must not hold back the
// ACKs of the datagrams that came first. Every ACK we send on a fast path costs the peer and
// us a wake-up, so a poll takes a few receive batches' worth: working through 128 full
// datagrams holds an ACK back some hundred microseconds, far inside any max_ack_delay.
constexpr size_t kMaxEventsPerPoll = 128;

class ConnectionDriver {
 public:
  enum class Next { kWait, kAgain, kEnd };
  struct Outcome {
    Next next = Next::kWait;
    std::optional<IoError> error;  // kEnd because sending failed
  };

  explicit ConnectionDriver(ConnectionInner& s) : s_(s) {}

  // One pass under the lock; the work that is ready, then what to wait for.
  Outcome poll() {
    std::lock_guard lock(s_.mu);
    auto events = process_events();
    if (!events) return {Next::kEnd, std::nullopt};

    bool again = *events;
    auto sent = drive_transmit();
    if (!sent) return {Next::kEnd, sent.error()};
    again |= *sent;
    again |= drive_timer();

    while (auto e = s_.conn->poll_endpoint_event()) {
      (void)s_.endpoint_events.send(EndpointEventMsg{s_.handle, std::move(*e)});
    }
    while (auto e = s_.conn->poll()) s_.on_event(std::move(*e));

    if (s_.conn->is_drained()) {
      if (!s_.error) {
        VLOG_ERROR(kLog, "drained connection {} has no error", s_.stable_id);
        s_.terminate(ConnectionError::LocallyClosed{});
      }
      return {Next::kEnd, std::nullopt};
    }
    return {again ? Next::kAgain : Next::kWait, std::nullopt};
  }

 private:
  // Whether the budget was spent (more may be queued); nothing when the endpoint driver is
  // gone and the connection had not ended: it ends now.
  std::optional<bool> process_events() {
    size_t taken = 0;
    // The rest of a batch cut short by the last poll's budget comes first.
    if (!take_batch(taken)) return true;
    while (taken < kMaxEventsPerPoll) {
      auto ev = s_.events.try_recv();
      if (!ev) {
        if (ev.error().code == vorn::async::Errc::kEmpty || s_.error) return false;
        s_.terminate(proto::TransportError(proto::Code::kInternalError,
                                           "endpoint driver future was dropped"));
        return std::nullopt;
      }
      if (auto* close = std::get_if<CloseRequest>(&*ev)) {
        ++taken;
        s_.close(close->error_code, std::move(close->reason));
        continue;
      }
      if (auto* batch = std::get_if<DatagramBatch>(&*ev)) {
        s_.batch = std::move(batch->datagrams);
        s_.batch_next = 0;
        if (!take_batch(taken)) return true;
        continue;
      }
      ++taken;
      auto& event = std::get<proto::ConnectionEvent>(*ev);
      if (auto* d = std::get_if<proto::connection_event::Datagram>(&event)) {
        on_datagram(std::move(*d));
      } else {
        s_.conn->handle_event(std::move(event));
      }
    }
    return true;
  }

  // Takes datagrams of the current batch while the budget lasts; whether the batch is done.
  bool take_batch(size_t& taken) {
    while (s_.batch_next < s_.batch.size()) {
      if (taken == kMaxEventsPerPoll) return false;
      ++taken;
      on_datagram(std::move(s_.batch[s_.batch_next++]));
    }
    s_.batch.clear();
    s_.batch_next = 0;
    return true;
  }

  void on_datagram(proto::connection_event::Datagram d) {
    proto::PathData& path = s_.conn->path();
    // A client never lets its peer migrate.
    if (d.remote != path.remote) {
      VLOG_TRACE(kLog, "discarding packet from unrecognized peer {}", d.remote);
      return;
    }
    const bool was_blocked = path.anti_amplification_blocked(1);
    const Instant now = d.now;
    s_.conn->handle_event(std::move(d));
    // The peer's bytes may have lifted the anti-amplification limit that kept the probe
    // timer off.
    if (was_blocked) s_.conn->set_loss_detection_timer(now);
  }

  // Whether to run again at once (the per-poll budget was spent), or the send error.
  vorn::Result<bool, IoError> drive_transmit() {
    const size_t mtu = s_.conn->path().current_mtu();
    const size_t limit = std::max<size_t>(1, std::min({s_.sender->max_transmit_segments(), kMaxTransmitDatagrams,
                                                       kMaxSegmentedBytes / std::max<size_t>(mtu, 1)}));
    const Instant now = s_.runtime->now();
    size_t count = 0;
    for (;;) {
      if (!s_.buffered) {
        s_.send_buffer.clear();
        s_.send_buffer.reserve(mtu * limit);
        auto t = s_.conn->poll_transmit(now, limit, s_.send_buffer);
        if (!t) return false;
        count += t->num_datagrams();
        s_.buffered = BufferedTransmit{*t, 0};
      }
      udp::UdpTransmit out = udp::UdpTransmit::from(s_.buffered->transmit, s_.send_buffer);
      if (s_.buffered->sent > 0) out = out.after(s_.buffered->sent);
      auto r = s_.sender->poll_send(out, s_.driver);
      if (!r) return false;  // no room: the transmit stays for the next poll
      if (!*r) {
        s_.buffered.reset();
        if (!s_.error) return vorn::err(r->error());
        return false;
      }
      s_.buffered->sent += **r;
      // After a partial send the rest is tried at once; the socket says whether it has room.
      if (s_.buffered->sent < s_.buffered->transmit.num_datagrams()) continue;
      s_.buffered.reset();
      if (count >= kMaxDatagramsPerPoll) return true;
    }
  }

  // Whether a timer expired (its work may have queued something to send).
  bool drive_timer() {
    const std::optional<Instant> deadline = s_.conn->poll_timeout();
    if (!deadline) {
      s_.timer_deadline.reset();
      return false;
    }
    if (!s_.timer) {
      s_.timer = s_.runtime->new_timer(*deadline);
    } else if (s_.timer_deadline != deadline) {
      s_.timer->reset(*deadline);
    }
    s_.timer_deadline = deadline;
    if (!s_.timer->poll(s_.driver)) return false;
    s_.conn->handle_timeout(s_.runtime->now());
    s_.timer_deadline.reset();
    return true;
  }

  ConnectionInner& s_;
};

asio::awaitable<void> run(ConnectionRef conn) {
  ConnectionDriver driver(*conn);
  const std::shared_ptr<vorn::async::Notify> wake = conn->driver_notify;
  for (;;) {
    ConnectionDriver::Outcome o = driver.poll();
    if (o.next == ConnectionDriver::Next::kEnd) {
      if (o.error) VLOG_WARN(kLog, "connection driver I/O error: {}", *o.error);
      co_return;
    }
    if (o.next == ConnectionDriver::Next::kAgain) conn->driver.wake();
    co_await wake->wait();
  }
}

}  // namespace

void spawn_connection_driver(const ConnectionRef& conn) {
  conn->runtime->spawn(run(conn), "ferrule connection " + std::to_string(conn->stable_id));
}

}  // namespace ferrule::detail
