/*
 * Keeps one QUIC connection to the API server in a slot guarded by mu_ and carries requests and
 * server pushes over it. start hands the reconnect channel's receiver to a single loop task, and
 * every other path (a failed stream, the monitor seeing the connection end, a request finding
 * none) only sends to that channel, so connection attempts are made one at a time and paced by
 * backoff. on_connected stores a new connection, bumps the connection counter, wakes requests
 * waiting in acquire_connection and spawns a monitor and a push reader for it. Each request opens
 * its own bidirectional stream, writes one message and finishes the sending side; exchange then
 * reads one answer. failures_ counts failed attempts in a row and is cleared only by a reset
 * request or a connection that lived at least stable_period.
 */
#include "link/always_on_quic_client.h"

#include <asio/this_coro.hpp>
#include <limits>
#include <variant>

#include "link/message_io.h"
#include "text.h"
#include "vorn/async/time.h"
#include "vorn/format.h"
#include "vorn/oslog/log.h"
#include "vorn/wire/codec.h"
#include "vorn/wire/message_type.h"

namespace vorn::api {

namespace {

constexpr const char* kLog = "vorn-api";

using Clock = std::chrono::steady_clock;
using ferrule::ConnectionError;

// Stays at the maximum instead of wrapping to 0, because a count of 0 would skip wait_backoff and
// let the loop retry at once.
std::uint32_t saturating_increment(std::uint32_t n) {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

// The monitor leaves failures_ as it is for such a close, so dropping or shutting down the
// connection never lengthens the next backoff.
bool closed_by_us(const ConnectionError& e) {
  return std::holds_alternative<ConnectionError::LocallyClosed>(e.kind());
}

// The two ends a push reader expects: the server's application close and our own.
bool closed_normally(const ConnectionError& e) {
  return closed_by_us(e) || std::holds_alternative<ferrule::proto::ApplicationClose>(e.kind());
}

// Reinterprets the chars as bytes without copying, so the span is valid only while the caller's
// string is.
std::span<const std::uint8_t> reason_bytes(std::string_view reason) {
  return {reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()};
}

// Every close this client makes uses application error code 0.
void close(const ferrule::Connection& conn, std::string_view reason) {
  conn.close(ferrule::VarInt::from_u32(0), reason_bytes(reason));
}

}  // namespace

// The constructor is private so the object is always owned by a shared_ptr, which start and
// on_connected need for shared_from_this.
std::shared_ptr<AlwaysOnQuicClient> AlwaysOnQuicClient::create(asio::any_io_executor executor,
                                                               std::shared_ptr<const QuicClient> client) {
  return std::shared_ptr<AlwaysOnQuicClient>(new AlwaysOnQuicClient(std::move(executor), std::move(client)));
}

// Of the broadcast and watch pairs only the sending half is kept; receivers are made later through
// subscribe_pushes and watch_connections.
AlwaysOnQuicClient::AlwaysOnQuicClient(asio::any_io_executor executor, std::shared_ptr<const QuicClient> client)
    : executor_(std::move(executor)),
      client_(std::move(client)),
      pushes_(async::broadcast<PbMessage>(kPushCapacity).first),
      connections_(async::watch<std::uint64_t>(0).first) {
  // The receiver is parked in reconnect_rx_ until start moves it into the loop; the sender stays
  // for request_reconnect until shutdown takes it.
  auto [tx, rx] = async::unbounded_channel<bool>();
  reconnect_tx_.emplace(std::move(tx));
  reconnect_rx_.emplace(std::move(rx));
}

// The request is queued before the receiver is taken, so the new loop's first recv returns at
// once. A second start finds reconnect_rx_ empty and only leaves that extra plain request, which
// the loop ignores while connected.
void AlwaysOnQuicClient::start() {
  trigger_reconnect();
  std::optional<async::UnboundedReceiver<bool>> rx;
  {
    std::lock_guard lock(mu_);
    rx.swap(reconnect_rx_);
  }
  if (!rx) {
    VLOG_INFO(kLog, "🔄 连接管理循环已在运行，跳过重复启动");
    return;
  }
  auto handle = async::spawn(executor_, run_connection_loop(shared_from_this(), std::move(*rx)), "api link");
  std::lock_guard lock(mu_);
  loop_ = handle.abort_handle();
}

// After shutdown the sender is gone and requests are dropped; the send result is ignored because
// the loop may already have ended.
void AlwaysOnQuicClient::request_reconnect(bool reset) {
  std::lock_guard lock(mu_);
  if (reconnect_tx_) (void)reconnect_tx_->send(reset);
}

std::optional<ferrule::Connection> AlwaysOnQuicClient::live_locked() const {
  // A connection that has ended but is still in the slot (its monitor has not run yet) is
  // as good as none: a request on it could only fail again.
  if (slot_ && !slot_->close_reason()) return slot_;
  return std::nullopt;
}

std::optional<ferrule::Connection> AlwaysOnQuicClient::live() const {
  std::lock_guard lock(mu_);
  return live_locked();
}

bool AlwaysOnQuicClient::has_connection() const { return live().has_value(); }

// The slot is emptied under mu_ and the connection closed after the lock is released. The monitor
// then finds the slot empty or holding another connection and leaves it, and because the close is
// local it counts no failure.
bool AlwaysOnQuicClient::drop_connection(std::string_view reason) {
  std::optional<ferrule::Connection> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(slot_);
  }
  if (taken) close(*taken, reason);
  return taken.has_value();
}

// stopped_ makes a connection that completes later be closed instead of stored. Moving the sender
// into tx destroys it on return, closing the channel the loop reads.
void AlwaysOnQuicClient::shutdown() {
  std::optional<ferrule::Connection> taken;
  async::AbortHandle loop;
  std::optional<async::UnboundedSender<bool>> tx;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    taken.swap(slot_);
    tx.swap(reconnect_tx_);
    loop = loop_;
  }
  loop.abort();
  if (taken) close(*taken, "done");
}

async::BroadcastReceiver<PbMessage> AlwaysOnQuicClient::subscribe_pushes() { return pushes_.subscribe(); }

async::WatchReceiver<std::uint64_t> AlwaysOnQuicClient::watch_connections() {
  std::lock_guard lock(mu_);
  return connections_.subscribe();
}

// ---- Connection loop ---------------------------------------------------------------------------

asio::awaitable<void> AlwaysOnQuicClient::run_connection_loop(std::shared_ptr<AlwaysOnQuicClient> self,
                                                              async::UnboundedReceiver<bool> reconnects) {
  VLOG_INFO(kLog, "🔄 连接管理循环启动 (channel 驱动, 零轮询)");
  for (;;) {
    auto first = co_await reconnects.recv();
    if (!first) {
      VLOG_INFO(kLog, "🔄 重连通道关闭，退出循环");
      co_return;
    }
    // Requests that piled up are merged into one attempt, and a reset anywhere in the batch
    // counts: false, true, false gives reset = true.
    bool reset = *first;
    while (auto more = reconnects.try_recv()) reset = reset || *more;
    std::uint32_t failures = 0;
    {
      std::lock_guard lock(self->mu_);
      if (reset) self->failures_ = 0;
      if (self->live_locked()) continue;  // a reconnect request while connected changes nothing
      failures = self->failures_;
    }
    // wait_backoff returns false only when the channel has closed.
    if (failures > 0 && !co_await wait_backoff(self, reconnects, failures)) {
      VLOG_INFO(kLog, "🔄 重连通道关闭，退出循环");
      co_return;
    }

    const auto started = Clock::now();
    auto connected = co_await self->client_->connect();
    if (!connected) {
      std::uint32_t now_failed = 0;
      {
        std::lock_guard lock(self->mu_);
        // The loop re-triggers itself below, so the next pass goes through wait_backoff with the
        // new count; after the third failure in a row it waits backoff(3).
        self->failures_ = saturating_increment(self->failures_);
        now_failed = self->failures_;
      }
      VLOG_WARN(kLog, "连接失败 ({}ms): {}, 下次: {}", elapsed_ms(started), connected.error(),
                duration_text(self->settings().backoff(now_failed)));
      self->trigger_reconnect();  // the loop paces its own retries through the channel
      continue;
    }
    VLOG_INFO(kLog, "✅ QUIC 连接建立: RTT={}, 耗时={}ms", precise_duration_text(connected->connection.rtt()),
              elapsed_ms(started));
    self->on_connected(std::move(*connected));
  }
}

// Returns true to go on with an attempt (delay over, or a reset arrived) and false when the
// reconnect channel has closed.
asio::awaitable<bool> AlwaysOnQuicClient::wait_backoff(std::shared_ptr<AlwaysOnQuicClient> self,
                                                       async::UnboundedReceiver<bool>& reconnects,
                                                       std::uint32_t failures) {
  const auto delay = self->settings().backoff(failures);
  VLOG_INFO(kLog, "🔄 第 {} 次重连，{} 后尝试...", failures, duration_text(delay));
  const auto deadline = Clock::now() + delay;
  for (;;) {
    // An empty result means the deadline passed; a present but empty value means the channel
    // closed.
    auto got = co_await async::timeout_at(deadline, reconnects.recv());
    if (!got) co_return true;
    if (!*got) co_return false;
    // Only a reset (the app came back, the network changed) cuts the wait short. A plain
    // request (every request that finds no connection sends one) joins the attempt at the
    // end of the delay; otherwise each request made while the server is down would start
    // an attempt of its own.
    if (**got) {
      {
        std::lock_guard lock(self->mu_);
        self->failures_ = 0;
      }
      VLOG_INFO(kLog, "📱 退避期间收到前台信号，立即重连");
      // The queued requests are drained because the attempt about to start serves them all.
      while (reconnects.try_recv()) {
      }
      co_return true;
    }
  }
}

// The monitor and push reader are spawned before stopped_ is checked, so if the client has stopped
// they see the close made below and end. Storing the connection replaces whatever the slot held,
// and the counter gives watchers a new value at each connection.
void AlwaysOnQuicClient::on_connected(Connected connected) {
  ferrule::Connection conn = connected.connection;
  async::spawn(executor_, read_pushes(conn, pushes_), "push reader");
  VLOG_INFO(kLog, "[vorn-api] 连接监控器启动 [连接 {}]", conn.stable_id());
  async::spawn(executor_, monitor_connection(shared_from_this(), conn), "connection monitor");
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      close(conn, "done");
      return;
    }
    slot_ = conn;
    // The failure count stays as it was until the connection has proved stable (see the
    // monitor): a server that accepts and closes at once must not get a handshake storm.
    connections_.send(++connection_count_);
  }
  // Called after mu_ is released; acquire_connection waiters then read the slot themselves through
  // live().
  ready_.notify_waiters();
}

asio::awaitable<void> AlwaysOnQuicClient::monitor_connection(std::shared_ptr<AlwaysOnQuicClient> self,
                                                             ferrule::Connection conn) {
  const auto started = Clock::now();
  const std::uint64_t id = conn.stable_id();
  auto lived = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
  };
  for (;;) {
    // The timeout only wakes the monitor each monitor_interval to log that the connection lives;
    // it never ends the connection.
    auto ended = co_await async::timeout(self->settings().monitor_interval, conn.closed());
    if (!ended) {
      VLOG_INFO(kLog, "[vorn-api] 连接存活 [{}]: {}s", id, lived());
      continue;
    }
    const ConnectionError& reason = *ended;
    VLOG_WARN(kLog, "[vorn-api] 连接关闭 [{}]: {}, 持续 {}s -> 触发重连", id, reason, lived());
    const bool stable = Clock::now() - started >= self->settings().stable_period;
    {
      std::lock_guard lock(self->mu_);
      // The slot is cleared only if it still holds this connection, so a newer connection stored
      // after a drop is kept.
      if (self->slot_ && self->slot_->stable_id() == id) self->slot_.reset();
      // With a stable_period of 30s, a connection that lived 5s adds a failure, so the next
      // attempt waits out a backoff; one that lived 40s clears the count.
      if (!closed_by_us(reason)) self->failures_ = stable ? 0 : saturating_increment(self->failures_);
    }
    self->trigger_reconnect();
    co_return;
  }
}

asio::awaitable<void> AlwaysOnQuicClient::read_pushes(ferrule::Connection conn,
                                                      async::BroadcastSender<PbMessage> pushes) {
  const std::uint64_t id = conn.stable_id();
  auto ex = co_await asio::this_coro::executor;
  VLOG_INFO(kLog, "📡 推送读取循环启动 [连接 {}]", id);
  for (;;) {
    // Accepts unidirectional streams until the connection ends; each is one push.
    auto stream = co_await conn.accept_uni();
    if (!stream) {
      if (closed_normally(stream.error())) {
        VLOG_INFO(kLog, "🚪 连接关闭，推送读取循环结束 [连接 {}]", id);
      } else {
        VLOG_WARN(kLog, "accept_uni failed [conn {}]: {}", id, stream.error());
      }
      co_return;
    }
    // Each push stream on its own: a slow one holds up no other.
    async::spawn(ex, read_push(std::move(*stream), pushes), "push stream");
  }
}

asio::awaitable<void> AlwaysOnQuicClient::read_push(ferrule::RecvStream stream,
                                                    async::BroadcastSender<PbMessage> pushes) {
  // A push larger than the API frame limit fails here and is logged and skipped.
  auto bytes = co_await stream.read_to_end(wire::kApiFrameLimit);
  if (!bytes) {
    VLOG_WARN(kLog, "⚠️ 推送流读取失败: {}", bytes.error());
    co_return;
  }
  auto message = wire::decode_envelope(*bytes);
  if (!message) {
    VLOG_WARN(kLog, "📡 [QUIC-RECV] ❌ Protobuf 解码失败: {}, payload_len={}", message.error().message(),
              bytes->size());
    co_return;
  }
  (void)pushes.send(std::move(*message));  // nobody listening: the push is dropped
}

// ---- Requests ----------------------------------------------------------------------------------

asio::awaitable<Result<ferrule::Connection, LinkError>> AlwaysOnQuicClient::acquire_connection(std::string sid) {
  if (auto conn = live()) co_return *conn;
  trigger_reconnect();
  VLOG_INFO(kLog, "[vorn-api] [{}] 连接不可用，等待就绪...", sid);
  // Registered before the slot is read again, so a connection stored in between is not
  // missed.
  auto notified = ready_.notified();
  if (auto conn = live()) co_return *conn;
  (void)co_await async::timeout(settings().acquire_timeout, notified.wait());
  if (auto conn = live()) co_return *conn;
  co_return err(LinkError(vorn::format("连接恢复超时 ({})", duration_text(settings().acquire_timeout))));
}

asio::awaitable<Result<AlwaysOnQuicClient::Streams, LinkError>> AlwaysOnQuicClient::send_request(
    const PbMessage& message, std::string sid, const char* write_failure) {
  auto conn = co_await acquire_connection(sid);
  if (!conn) co_return err(std::move(conn).error());
  auto streams = co_await conn->open_bi();
  if (!streams) {
    // A failure to open a stream is taken as a sign the connection is gone, so a new one is asked
    // for.
    trigger_reconnect();
    co_return err(LinkError(streams.error().to_string()).context(vorn::format("[{}] 打开双向流失败", sid)));
  }
  auto& send = streams->first;
  // Hands write_message a way to ask for a reconnect; this object must still exist when it is
  // called.
  const ConnectionLostHook lost = [this] { trigger_reconnect(); };
  if (auto w = co_await write_message(send, message, lost); !w) {
    co_return err(std::move(w).error().context(vorn::format("[{}] {}", sid, write_failure)));
  }
  if (auto f = send.finish(); !f) {
    trigger_reconnect();
    co_return err(LinkError(f.error().to_string()).context(vorn::format("[{}] 标记发送流结束失败", sid)));
  }
  // Both halves are returned so exchange can read the answer from the receiving one.
  co_return std::move(*streams);
}

asio::awaitable<Result<PbMessage, LinkError>> AlwaysOnQuicClient::exchange(const PbMessage& message,
                                                                           std::string sid) {
  auto streams = co_await send_request(message, sid, "发送请求失败");
  if (!streams) co_return err(std::move(streams).error());
  const ConnectionLostHook lost = [this] { trigger_reconnect(); };
  auto answer = co_await read_message(streams->second, lost);
  if (!answer) co_return err(std::move(answer).error().context(vorn::format("[{}] 接收响应失败", sid)));
  co_return std::move(*answer);
}

asio::awaitable<Result<void, LinkError>> AlwaysOnQuicClient::deliver(const PbMessage& message, std::string sid) {
  auto streams = co_await send_request(message, sid, "发送消息失败");
  if (!streams) co_return err(std::move(streams).error());
  // Both directions are dropped here: the answer is never read.
  co_return Result<void, LinkError>();
}

asio::awaitable<Result<PbMessage, LinkError>> AlwaysOnQuicClient::send_message_with_response(
    const PbMessage& message) {
  const std::string sid = short_id(message.request_id());
  const std::string_view type = wire::message_type_to_string(wire::type_number(message));
  const auto started = Clock::now();
  // The time limit covers acquiring the connection, writing and reading the answer; running out
  // gives a timed_out error, and errors from inside are returned unchanged.
  auto r = co_await async::timeout(settings().request_timeout, exchange(message, sid));
  if (!r) {
    VLOG_WARN(kLog, "[vorn-api] {} [{}] 超时 ({})", type, sid, duration_text(settings().request_timeout));
    co_return err(LinkError::timed_out("请求超时"));
  }
  if (*r) {
    VLOG_INFO(kLog, "[vorn-api] {} [{}] {}ms", type, sid, elapsed_ms(started));
  } else {
    VLOG_WARN(kLog, "[vorn-api] {} [{}] 失败 ({}ms): {}", type, sid, elapsed_ms(started), r->error());
  }
  co_return std::move(*r);
}

asio::awaitable<Result<void, LinkError>> AlwaysOnQuicClient::send_message_without_response(PbMessage message) {
  const std::string sid = short_id(message.request_id());
  // The same limit as a request with an answer: a stream that never gets credit must not
  // hold its caller for ever.
  auto r = co_await async::timeout(settings().request_timeout, deliver(message, sid));
  if (!r) {
    VLOG_WARN(kLog, "[vorn-api] {} [{}] 超时 ({})", wire::message_type_to_string(wire::type_number(message)), sid,
              duration_text(settings().request_timeout));
    co_return err(LinkError::timed_out("请求超时"));
  }
  co_return std::move(*r);
}

}  // namespace vorn::api
