#include "ipc/client_session.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <variant>

#include "ipc/connection_writer.h"
#include "ipc/frame_budget.h"
#include "ipc/line_quota.h"
#include "ipc/message_handler.h"
#include "ipc/request_shape.h"
#include "text.h"
#include "vorn/async/semaphore.h"
#include "vorn/async/task.h"
#include "vorn/async/time.h"
#include "vorn/async/watch.h"
#include "vorn/format.h"
#include "vorn/oslog/log.h"
#include "vorn/wire/codec.h"
#include "vorn/wire/message_type.h"

namespace vorn::api {

namespace {

constexpr const char* kLog = "local-ipc";
constexpr auto kWarn = log::Level::kWarn;
constexpr auto kInfo = log::Level::kInfo;

using Stop = async::WatchReceiver<bool>;

template <class T>
using PayloadSetter = void (*)(PbMessage&, T);

// Passes one of the core's broadcasts to the UI until the connection stops, the write fails
// or the broadcast closes.
template <class T>
asio::awaitable<void> forward_pushes(async::BroadcastReceiver<T> values, Stop stop, const char* kind,
                                     MessageType type, PayloadSetter<T> set_payload,
                                     std::shared_ptr<ConnectionWriter> writer) {
  using asio::experimental::awaitable_operators::operator||;
  for (;;) {
    auto next = co_await (values.recv() || stop.changed());
    if (next.index() == 1) co_return;
    auto& got = std::get<0>(next);
    if (!got) {
      if (got.error().code != async::Errc::kLagged) co_return;
      VLOG_WARN(kLog, "[local-ipc] push {} lagged {} messages", kind, got.error().skipped);
      continue;
    }
    PbMessage push;
    push.set_type(type);
    set_payload(push, std::move(*got));
    if (auto w = co_await writer->write(std::move(push)); !w) {
      VLOG_WARN(kLog, "[local-ipc] push {} write failed: {}", kind, w.error());
      co_return;
    }
  }
}

void spawn_push_forwarders(const asio::any_io_executor& ex, VornAPI& core, const Stop& stop,
                           const std::shared_ptr<ConnectionWriter>& writer) {
  // Subscribed now: a broadcast sent before this moment is not delivered here.
  async::spawn(ex,
               forward_pushes<VpnNodesResponse>(
                   core.subscribe_nodes(), stop, "VPN_NODES", VPN_NODES,
                   [](PbMessage& m, VpnNodesResponse v) { *m.mutable_vpn_nodes_response() = std::move(v); }, writer),
               "push VPN_NODES");
  async::spawn(ex,
               forward_pushes<ClientConfigResponse>(
                   core.subscribe_config(), stop, "CLIENT_CONFIG", CLIENT_CONFIG,
                   [](PbMessage& m, ClientConfigResponse v) { *m.mutable_client_config_response() = std::move(v); },
                   writer),
               "push CLIENT_CONFIG");
  async::spawn(ex,
               forward_pushes<ChatPushEvent>(
                   core.subscribe_chat(), stop, "CHAT_PUSH", CHAT_PUSH,
                   [](PbMessage& m, ChatPushEvent v) { *m.mutable_chat_push_event() = std::move(v); }, writer),
               "push CHAT_PUSH");
}

// The writer's own duplicate of the connection's socket.
Result<UnixSocket, std::string> duplicate(UnixSocket& socket) {
  const int fd = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return err(std::string(std::strerror(errno)));
  std::error_code ec;
  UnixSocket copy(socket.get_executor());
  copy.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return err(ec.message());
  }
  return copy;
}

struct Frame {
  PbMessage message;
  // A request refused unparsed: `message` is empty, the reply is made from this.
  std::optional<RequestShape> refused;
  Hold held;
};

// Whether the connection shows any of `events` now: POLLRDHUP once the peer has stopped
// sending, POLLHUP once it is gone both ways (the peer closed it, or this side shut it down:
// a writer whose frame was not taken).
bool shows(UnixSocket& socket, short events) {
  pollfd p{socket.native_handle(), static_cast<short>(events), 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (events | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Returns once the connection is gone. A read loop held back by the shares reads nothing, and
// would not otherwise notice that its peer went away while the connection's requests wait on.
asio::awaitable<void> peer_gone(UnixSocket& socket) {
  for (;;) {
    if (shows(socket, POLLRDHUP)) co_return;
    // Wakes on every arrival and on the hang-up; a peer that sends more while it is held back
    // is bounded by the socket's buffer.
    std::error_code ec;
    co_await socket.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
    if (ec) co_return;
  }
}

// Once the connection is gone both ways (its peer closed it, or the writer shut it down), what
// its requests wait for is given up, and the read loop, held back by the frames in flight, is
// given one place more: it reads on to the end of the stream and ends, without waiting for its
// requests to end. It watches a socket of its own (a duplicate), so that the read loop's waits
// for a place cost nothing more than the wait.
asio::awaitable<void> give_up_once_gone(UnixSocket socket, std::shared_ptr<ConnectionBudget> budget,
                                        std::shared_ptr<async::Semaphore> in_flight) {
  for (;;) {
    if (shows(socket, POLLHUP)) break;
    std::error_code ec;
    // Completes on the hang-up or an error, never on an arrival.
    co_await socket.async_wait(asio::socket_base::wait_error, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
    if (ec) break;
  }
  budget->close();
  budget->abandon();
  in_flight->release(1);
}

// Whether the wait for a frame's share of the budget counts against the time the frame has.
enum class ShareWait {
  // Before LOCAL_START: a client that has not yet said who it is holds what it holds (its
  // connection, its place among the connections) no longer than the limit, however long the
  // others keep the shares.
  kCounts,
  // After it: that wait is the service holding the client back, not the client falling silent.
  kExcluded,
};

using FrameRead = std::optional<Result<Frame, ReadFailure>>;

// `bytes` of the connection's shares; nothing when the frame's time ran out first, a failure
// when the peer went away meanwhile.
asio::awaitable<std::optional<Result<Hold, ReadFailure>>> share(UnixSocket& socket, ConnectionBudget& budget,
                                                                std::size_t bytes, async::Clock::time_point& deadline,
                                                                ShareWait share_wait) {
  using asio::experimental::awaitable_operators::operator||;
  // What fits at once (every small frame) is taken without a wait, so that only a frame that
  // has to wait pays for watching its peer meanwhile.
  if (auto now = budget.try_request(bytes)) co_return std::move(*now);
  std::variant<Hold, std::monostate> got;
  if (share_wait == ShareWait::kCounts) {
    // The frame's own time bounds this wait.
    auto in_time = co_await async::timeout_at(deadline, budget.request(bytes));
    if (!in_time) co_return std::nullopt;
    got = std::move(*in_time);
  } else {
    const auto waited = async::Clock::now();
    got = co_await (budget.request(bytes) || peer_gone(socket));
    deadline += async::Clock::now() - waited;
  }
  if (got.index() == 1) co_return err(ReadFailure{true, "peer closed"});
  co_return std::move(std::get<0>(got));
}

// The next frame, or nothing when it did not come whole within `limit`. Its body is read only
// once the connection's budget lets it be held, and parsed only once its shape shows what it
// will take: a small frame that would take more than a small one waits for that.
asio::awaitable<FrameRead> read_frame(UnixSocket& socket, ConnectionBudget& budget, const IpcSettings& ipc,
                                      std::chrono::milliseconds limit, ShareWait share_wait) {
  auto deadline = async::Clock::now() + limit;
  auto size = co_await async::timeout_at(deadline, read_frame_header(socket));
  if (!size) co_return std::nullopt;
  if (!*size) co_return err(std::move(*size).error());
  // A large frame is charged, before its body is read, what any request of its size that is
  // not refused may take once parsed.
  const std::size_t first = **size <= ipc.small_frame ? **size : **size + ipc.request_overhead;
  auto charged = co_await share(socket, budget, first, deadline, share_wait);
  if (!charged) co_return std::nullopt;
  if (!*charged) co_return err(std::move(*charged).error());
  Hold held = std::move(**charged);
  auto body = co_await async::timeout_at(deadline, read_frame_bytes(socket, **size));
  if (!body) co_return std::nullopt;
  if (!*body) co_return err(std::move(*body).error());
  auto shape = shape_request(**body, {.elements = ipc.request_elements, .overhead = ipc.request_overhead});
  if (!shape) co_return err(ReadFailure{false, std::move(shape).error()});
  // Only a small frame can take more than it was charged; one that would take more than a
  // small frame does waits for the bytes' share, holding only its place in flight meanwhile.
  if (shape->decoded_bound > held.size()) {
    auto more = co_await share(socket, budget, shape->decoded_bound, deadline, share_wait);
    if (!more) co_return std::nullopt;
    if (!*more) co_return err(std::move(*more).error());
    held = std::move(**more);
  }
  if (shape->refusal) co_return Frame{PbMessage(), std::move(*shape), std::move(held)};
  // Scanned above: parsed without a second walk over the bytes.
  PbMessage message;
  if (auto decoded = wire::decode_scanned(**body, message, shape->saw_unknown); !decoded) {
    co_return err(ReadFailure{false, decoded.error().message()});
  }
  co_return Frame{std::move(message), std::nullopt, std::move(held)};
}

// The handshake; the core to serve the connection with, or why the connection ends.
asio::awaitable<Result<std::shared_ptr<VornAPI>, std::string>> handshake(UnixSocket& socket, ConnectionWriter& writer,
                                                                         ConnectionBudget& budget, SessionHost& host) {
  const IpcSettings ipc = host.ipc_settings();
  auto first = co_await read_frame(socket, budget, ipc, ipc.first_frame, ShareWait::kCounts);
  if (!first || !*first) {
    const std::string why =
        !first ? vorn::format("no LOCAL_START within {}", duration_text(ipc.first_frame)) : (*first).error().text;
    host.connection_lines().write(kWarn, kLog, "[local-ipc] failed to read init message: {}", why);
    co_return err("handshake failed: " + why);
  }
  Frame& frame = **first;
  const PbMessage& start = frame.message;
  const int type = frame.refused ? frame.refused->type : wire::type_number(start);
  if (type != LOCAL_START) {
    host.connection_lines().write(kWarn, kLog, "[local-ipc] expected LOCAL_START, got {} - disconnecting",
                                  wire::message_type_to_string(type));
    co_return err(std::string("handshake failed: first frame not LOCAL_START"));
  }
  using Started = Result<std::shared_ptr<VornAPI>, std::string>;
  Started started = frame.refused                      ? Started(err(*frame.refused->refusal))
                    : start.has_local_start_request() ? host.local_start(start.local_start_request())
                                                      : Started(err(std::string("missing LocalStartRequest payload")));
  PbMessage reply;
  reply.set_type(LOCAL_START);
  reply.set_request_id(frame.refused ? std::move(frame.refused->request_id) : start.request_id());
  if (!started) reply.set_error(started.error());
  if (auto w = co_await writer.write(std::move(reply)); !w) {
    host.connection_lines().write(kWarn, kLog, "[local-ipc] failed to send LOCAL_START response: {}", w.error());
    co_return err("handshake failed: " + w.error());
  }
  if (!started) {
    host.connection_lines().write(kWarn, kLog, "[local-ipc] API start failed: {}", clipped(started.error()));
    co_return err("handshake failed: " + started.error());
  }
  co_return std::move(*started);
}

// One frame's handling; the charge holds its place among the frames in flight and its bytes
// (and, forwarded, its turn and its answer) until it ends.
asio::awaitable<void> handle_in_flight(PbMessage message, std::shared_ptr<ConnectionWriter> writer,
                                       std::shared_ptr<VornAPI> core, FrameCharge charge,
                                       std::shared_ptr<LineQuota> lines) {
  co_await handle_message(std::move(message), std::move(writer), std::move(core), charge, *lines);
}

// A refused request's reply, written while the frame's charge is held (it carries the id).
asio::awaitable<void> refuse_in_flight(RequestShape refused, std::shared_ptr<ConnectionWriter> writer,
                                       FrameCharge charge, std::shared_ptr<LineQuota> lines) {
  [[maybe_unused]] FrameCharge held = std::move(charge);
  co_await refuse_request(refused.type, std::move(refused.request_id), std::move(*refused.refusal),
                          std::move(writer), *lines);
}

}  // namespace

asio::awaitable<void> handle_client(UnixSocket socket, std::shared_ptr<SessionHost> host,
                                   [[maybe_unused]] ConnectionSlot slot) {
  auto ex = co_await asio::this_coro::executor;
  const IpcSettings ipc = host->ipc_settings();
  auto write_half = duplicate(socket);
  if (!write_half) {
    host->connection_lines().write(kWarn, kLog, "[local-ipc] connection closed: {}", write_half.error());
    co_return;
  }
  auto writer = std::make_shared<ConnectionWriter>(std::move(*write_half), ipc.write_stall, ipc.write_rate_floor);
  auto budget = std::make_shared<ConnectionBudget>(host->frame_budget(), writer);
  auto core = co_await handshake(socket, *writer, *budget, *host);
  if (!core) {
    host->connection_lines().write(kInfo, kLog, "[local-ipc] connection closed: {}", clipped(core.error()));
    co_return;
  }

  auto [stop_tx, stop_rx] = async::watch(false);
  spawn_push_forwarders(ex, **core, stop_rx, writer);
  auto in_flight = std::make_shared<async::Semaphore>(std::max<std::size_t>(ipc.frames_in_flight, 1));
  auto lines = std::make_shared<LineQuota>(ipc.failure_lines, ipc.failure_window);
  bool watched = false;
  async::AbortOnDrop watcher;  // ends with the read loop
  std::string reason;
  for (;;) {
    using asio::experimental::awaitable_operators::operator||;
    // A client that sends faster than its frames are handled, or never reads their replies,
    // is not read until some of them finish; from the first time it is held back, its hang-up
    // is watched.
    std::optional<async::Semaphore::Permit> free_place = in_flight->try_acquire();
    if (!free_place && !watched) {
      if (auto copy = duplicate(socket)) {
        watcher = async::AbortOnDrop(
            async::spawn(ex, give_up_once_gone(std::move(*copy), budget, in_flight), "ipc hang-up").abort_handle());
        watched = true;
      }
    }
    if (!free_place && watched) free_place = co_await in_flight->acquire();
    if (!free_place) {
      auto place = co_await (in_flight->acquire() || peer_gone(socket));
      if (place.index() == 1) {
        reason = "peer closed";
        break;
      }
      free_place = std::move(std::get<0>(place));
    }
    async::Semaphore::Permit permit = std::move(*free_place);
    // The limit covers the whole frame: one that trickles in counts as silence.
    auto frame = co_await read_frame(socket, *budget, ipc, ipc.keepalive, ShareWait::kExcluded);
    if (!frame) {
      VLOG_WARN(kLog, "[local-ipc] no data received for {} (keepalive timeout), closing connection",
                duration_text(ipc.keepalive));
      reason = "keepalive timeout";
      break;
    }
    if (!*frame) {
      reason = frame->error().text;
      break;
    }
    // Handling holds up reading only at the limits above: every frame gets a task of its own.
    FrameCharge charge(budget, std::move(permit), std::move((*frame)->held));
    if ((*frame)->refused) {
      async::spawn(ex, refuse_in_flight(std::move(*(*frame)->refused), writer, std::move(charge), lines),
                   "ipc refusal");
      continue;
    }
    const bool forwards = forwarded(wire::type_number((*frame)->message));
    auto task = async::spawn(
        ex, handle_in_flight(std::move((*frame)->message), writer, *core, std::move(charge), lines), "ipc message");
    if (forwards) budget->track_forward(task.abort_handle());
  }
  // The connection is over: requests still waiting for their turn are not sent, so that a UI
  // that went away costs the server and the other connections' turns nothing more.
  budget->close();
  if (shows(socket, POLLHUP)) budget->abandon();
  stop_tx.send(true);
  host->connection_lines().write(kInfo, kLog, "[local-ipc] connection closed: {}", reason);
}

}  // namespace vorn::api
