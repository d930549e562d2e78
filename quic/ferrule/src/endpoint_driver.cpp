#include <cerrno>

#include "endpoint_state.h"
#include "vorn/oslog/log.h"

namespace ferrule::detail {

namespace {

constexpr std::string_view kLog = "ferrule::endpoint";

// Endpoint events taken per poll; the rest waits for the next one, after other tasks ran.
constexpr size_t kMaxEventsPerPoll = 160;
// The receive step's time budget per poll.
constexpr proto::Duration kRecvCycleTime = std::chrono::microseconds(50);
// Bytes of one receive buffer, short of a whole batch of messages that each hold many
// coalesced datagrams (receive offload): a few such messages are plenty for one call.
constexpr size_t kRecvBufferBytes = 256 * 1024;
// Receive buffers unread data may hold, in bytes (at least eight buffers).
constexpr size_t kRecvBuffersHeld = 2 * 1024 * 1024;

// The endpoint's receive buffers: a slot per message with room for as many datagrams as the
// socket coalesces into one, each as large as we accept.
RecvBuffers make_recv_buffers(const AsyncUdpSocket& socket, const proto::EndpointConfig& config) {
  const size_t slot = socket.max_receive_segments() * std::min<size_t>(config.max_udp_payload.value(), 65536);
  const size_t slots = std::clamp<size_t>(kRecvBufferBytes / slot, 4, kRecvBatch);
  return RecvBuffers(slot, slots, std::max<size_t>(8, kRecvBuffersHeld / (slot * slots)));
}

class EndpointDriver {
 public:
  enum class Next { kWait, kAgain, kEnd };
  struct Outcome {
    Next next = Next::kWait;
    std::optional<IoError> error;  // kEnd on a receive error
  };

  explicit EndpointDriver(EndpointInner& s) : s_(s) {}

  Outcome poll() {
    std::lock_guard lock(s_.mu);
    const Instant now = s_.runtime->now();
    s_.limiter.start_cycle(now);
    auto received = poll_socket(now);
    s_.limiter.finish_cycle(s_.runtime->now());
    if (!received) {
      const IoError& e = received.error();
      if (e.raw_os_error() == ENOTCONN) {
        // The socket lost its network: end every connection properly rather than let each
        // one time out.
        VLOG_WARN(kLog, "socket not connected, closing all connections gracefully");
        for (auto& [handle, tx] : s_.connections) {
          (void)tx.send(CloseRequest{VarInt::from_u32(0), proto::Bytes::copy_from("socket_not_connected")});
        }
        s_.connections.clear();
        return {Next::kEnd, std::nullopt};
      }
      VLOG_WARN(kLog, "endpoint I/O error: {:?}", e);
      return {Next::kEnd, e};
    }
    bool again = *received;
    again |= handle_events();
    if (s_.handles.load(std::memory_order_acquire) == 0 && s_.connections.empty()) return {Next::kEnd, std::nullopt};
    return {again ? Next::kAgain : Next::kWait, std::nullopt};
  }

 private:
  // Receives until the socket has nothing more or the cycle's budget is spent; whether to run
  // again at once.
  vorn::Result<bool, IoError> poll_socket(Instant now) {
    for (;;) {
      const std::span<const std::span<uint8_t>> bufs = s_.recv_buffers.next();
      auto r = s_.socket->poll_recv(s_.driver, bufs, s_.recv_meta);
      if (!r) return false;
      if (!*r) {
        if (r->error().raw_os_error() != ECONNRESET) return vorn::err(r->error());
        s_.limiter.record_work(1);
      } else {
        const size_t n = **r;
        s_.limiter.record_work(n);
        segments_left_ = 0;
        for (size_t i = 0; i < n; ++i) segments_left_ += s_.recv_meta[i].datagrams();
        for (size_t i = 0; i < n; ++i) on_message(now, bufs[i], s_.recv_meta[i]);
        flush_batch();
      }
      if (!s_.limiter.allow_work(s_.limiter.measuring() ? s_.runtime->now() : now)) return true;
    }
  }

  // One received message, which may hold several datagrams of one sender (receive offload).
  void on_message(Instant now, std::span<uint8_t> buf, const udp::RecvInfo& meta) {
    const std::span<uint8_t> data = buf.first(std::min(meta.len, buf.size()));
    const size_t stride = meta.stride > 0 ? meta.stride : data.size();
    for (size_t off = 0; off < data.size(); off += stride) {
      if (segments_left_ > 0) --segments_left_;
      const std::span<uint8_t> segment = data.subspan(off, std::min(stride, data.size() - off));
      auto ev = s_.proto.handle(now, meta.addr, meta.dst_ip, meta.ecn, s_.recv_buffers.take(segment), s_.response_buf);
      if (!ev) continue;
      if (auto* to = std::get_if<proto::DatagramEvent::ToConnection>(&ev->value)) {
        auto* d = std::get_if<proto::connection_event::Datagram>(&to->event);
        if (d == nullptr) {
          flush_batch();
          forward(to->handle, ConnectionEventMsg(std::move(to->event)));
          continue;
        }
        // Datagrams for one connection travel together, in the order they came.
        if (!batch_.empty() && batch_handle_ != to->handle) flush_batch();
        // Room for the rest of the call's datagrams at once: mostly they are all for it.
        if (batch_.empty()) batch_.reserve(segments_left_ + 1);
        batch_handle_ = to->handle;
        batch_.push_back(std::move(*d));
      } else {
        respond(std::get<proto::Transmit>(ev->value));
      }
    }
  }

  void flush_batch() {
    if (batch_.empty()) return;
    forward(batch_handle_, ConnectionEventMsg(DatagramBatch{std::move(batch_)}));
    batch_.clear();
  }

  void forward(proto::ConnectionHandle handle, ConnectionEventMsg msg) {
    auto it = s_.connections.find(handle);
    if (it == s_.connections.end()) return;
    if (auto sent = it->second.send(std::move(msg)); !sent) {
      VLOG_WARN(kLog, "failed to forward connection event: {}", sent.error().message());
    }
  }

  // A stateless response goes out now or never: the peer retries.
  void respond(const proto::Transmit& t) {
    (void)s_.sender->poll_send(udp::UdpTransmit::from(t, s_.response_buf), Waker());
  }

  // Whether the per-poll budget of events was spent (more may be waiting).
  bool handle_events() {
    for (size_t i = 0; i < kMaxEventsPerPoll; ++i) {
      auto ev = s_.events.try_recv();
      if (!ev) return false;
      EndpointEventMsg& msg = *ev;
      if (std::holds_alternative<proto::endpoint_event::Drained>(msg.event)) {
        s_.connections.erase(msg.handle);
        if (s_.connections.empty()) s_.idle.notify_waiters();
      }
      auto back = s_.proto.handle_event(msg.handle, std::move(msg.event));
      if (!back) continue;
      auto it = s_.connections.find(msg.handle);
      if (it == s_.connections.end()) continue;
      if (auto sent = it->second.send(ConnectionEventMsg(std::move(*back))); !sent) {
        VLOG_INFO(kLog, "❌ State::handle_events 发送失败: {}", sent.error().message());
      }
    }
    return true;
  }

  EndpointInner& s_;
  // Datagrams of one receive call for one connection, not yet handed over.
  std::vector<proto::connection_event::Datagram> batch_;
  proto::ConnectionHandle batch_handle_;
  // Datagrams of the current receive call not yet taken apart.
  size_t segments_left_ = 0;
};

// When the driver ends, however it ends (also when its runtime drops it): no connection can
// be made any more, and every connection sees its event queue close.
struct DriverExit {
  std::shared_ptr<EndpointInner> s;
  ~DriverExit() {
    std::map<proto::ConnectionHandle, EventSender<ConnectionEventMsg>> table;
    {
      std::lock_guard lock(s->mu);
      s->driver_gone = true;
      table.swap(s->connections);
    }
    s->idle.notify_waiters();
  }
};

asio::awaitable<void> run(std::shared_ptr<EndpointInner> s) {
  DriverExit exit{s};
  EndpointDriver driver(*s);
  for (;;) {
    EndpointDriver::Outcome o = driver.poll();
    if (o.next == EndpointDriver::Next::kEnd) {
      if (o.error) VLOG_WARN(kLog, "endpoint driver I/O error: {}", *o.error);
      co_return;
    }
    if (o.next == EndpointDriver::Next::kAgain) s->driver.wake();
    co_await s->driver_notify->wait();
  }
}

}  // namespace

EndpointInner::EndpointInner(std::shared_ptr<const proto::EndpointConfig> config,
                             std::unique_ptr<AsyncUdpSocket> sock, bool allow_mtud, bool v6,
                             std::shared_ptr<Runtime> rt)
    : socket(std::move(sock)),
      sender(socket->create_sender()),
      proto(config, allow_mtud),
      ipv6(v6),
      recv_buffers(make_recv_buffers(*socket, *config)),
      limiter(kRecvCycleTime),
      runtime(std::move(rt)),
      driver_notify(std::make_shared<vorn::async::Notify>()),
      driver(driver_notify) {
  auto [tx, rx] = event_queue<EndpointEventMsg>(driver);
  events_tx = std::move(tx);
  events = std::move(rx);
}

void spawn_endpoint_driver(const std::shared_ptr<EndpointInner>& endpoint) {
  endpoint->runtime->spawn(run(endpoint), "ferrule endpoint");
}

}  // namespace ferrule::detail
