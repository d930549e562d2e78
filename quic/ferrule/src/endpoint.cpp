/*
 * Creates QUIC endpoints on a UDP socket and hands out counted handles to the endpoint's shared
 * state, which a spawned driver task polls. The client path opens, sets up and binds a socket,
 * wraps it through the runtime, then builds the shared state and starts the driver. Besides the
 * shared_ptr, handles keep their own atomic count; releasing the last one wakes the driver, which
 * ends once no connection is left. connect_with registers each new connection's event queue in the
 * endpoint's table under the lock, then spawns that connection's driver. close() stores a close
 * request and sends it to every registered connection.
 */
#include "ferrule/endpoint.h"

#include <asio/ip/v6_only.hpp>
#include <fcntl.h>

#include "connection_driver.h"
#include "endpoint_state.h"
#include "ferrule/proto/token_memory_cache.h"
#include "socket_addr_conv.h"
#include "vorn/oslog/log.h"

namespace ferrule {

namespace {
constexpr std::string_view kLog = "ferrule::endpoint";
}  // namespace

// ---- Creation ----------------------------------------------------------------------------------

vorn::Result<Endpoint, IoError> Endpoint::new_with_udp_config(EndpointConfig config, asio::ip::udp::socket socket,
                                                              std::shared_ptr<Runtime> runtime, bool slow) {
  auto wrapped = runtime->wrap_udp_socket_with_config(std::move(socket), slow);
  if (!wrapped) return vorn::err(std::move(wrapped).error());
  return new_with_abstract_socket(std::move(config), std::move(*wrapped), std::move(runtime));
}

vorn::Result<Endpoint, IoError> Endpoint::new_with_abstract_socket(EndpointConfig config,
                                                                   std::unique_ptr<AsyncUdpSocket> socket,
                                                                   std::shared_ptr<Runtime> runtime) {
  auto local = socket->local_addr();
  if (!local) return vorn::err(std::move(local).error());
  // Path MTU discovery is enabled only when the socket reports that it does not fragment; the
  // endpoint counts as IPv6 whenever its bound address is not IPv4.
  const bool allow_mtud = !socket->may_fragment();
  auto inner = std::make_shared<detail::EndpointInner>(std::make_shared<const EndpointConfig>(std::move(config)),
                                                       std::move(socket), allow_mtud, !local->is_v4(),
                                                       std::move(runtime));
  // The caller's handle counts before the driver can first look: on a runtime with idle
  // threads the driver may run at once, and would end on finding no handle.
  Endpoint endpoint(inner);
  detail::spawn_endpoint_driver(inner);
  return endpoint;
}

vorn::Result<Endpoint, IoError> Endpoint::client_with_udp_config(const asio::any_io_executor& executor,
                                                                 const proto::SocketAddr& local, bool slow,
                                                                 const SocketHook& hook) {
  // A default-constructed executor means no runtime, so this fails before any socket is opened.
  if (!executor) return vorn::err(IoError::other("no async runtime found"));
  auto runtime = std::make_shared<AsyncRuntimeAdapter>(executor);
  asio::ip::udp::socket socket(executor);
  std::error_code ec;
  const asio::ip::udp::endpoint bind_to = detail::to_asio(local);
  socket.open(bind_to.protocol(), ec);
  if (ec) return vorn::err(IoError::from_errno(ec.value()));
  // Marks the descriptor close-on-exec so child processes started with exec do not inherit it; a
  // failure aborts with the OS error.
  if (::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC) != 0) return vorn::err(IoError::last_os_error());
  if (!local.is_v4()) {
    // Dual-stack lets an IPv6 socket also reach IPv4 peers through IPv4-mapped addresses; failure
    // is only logged and creation goes on.
    socket.set_option(asio::ip::v6_only(false), ec);
    if (ec) VLOG_DEBUG(kLog, "unable to make socket dual-stack: {}", ec.message());
  }
  // The hook sees the descriptor after the options above but before bind, and its error aborts
  // creation.
  if (hook) {
    if (auto r = hook(socket.native_handle()); !r) return vorn::err(std::move(r).error());
  }
  socket.bind(bind_to, ec);
  if (ec) return vorn::err(IoError::from_errno(ec.value()));
  // A client endpoint starts with a default EndpointConfig and no client config, so connect()
  // fails until set_default_client_config is called.
  return new_with_udp_config(EndpointConfig(), std::move(socket), std::move(runtime), slow);
}

// ---- Handles -----------------------------------------------------------------------------------

Endpoint::Endpoint(std::shared_ptr<detail::EndpointInner> inner) : inner_(std::move(inner)) {
  // The handle count is kept apart from the shared_ptr count because the driver and connections
  // also hold the state; only handles decide when the driver may end.
  inner_->handles.fetch_add(1, std::memory_order_relaxed);
}

Endpoint::Endpoint(const Endpoint& other) : inner_(other.inner_) {
  // Copying a moved-from handle, whose inner_ is null, counts nothing.
  if (inner_) inner_->handles.fetch_add(1, std::memory_order_relaxed);
}

Endpoint& Endpoint::operator=(const Endpoint& other) {
  // The temporary copy adds one to the new state's count; move-assigning it releases this handle's
  // old count, and the emptied temporary's destructor does nothing.
  if (this != &other) *this = Endpoint(other);
  return *this;
}

// The count moves with the pointer, and the source is left null so its release is a no-op.
Endpoint::Endpoint(Endpoint&& other) noexcept : inner_(std::move(other.inner_)) {}

Endpoint& Endpoint::operator=(Endpoint&& other) noexcept {
  if (this != &other) {
    // The old state's count must drop before inner_ is overwritten, or the driver would never
    // learn this handle is gone.
    release();
    inner_ = std::move(other.inner_);
  }
  return *this;
}

Endpoint::~Endpoint() { release(); }

void Endpoint::release() {
  // Moving out leaves inner_ null, so a second release does nothing; fetch_sub returning 1 means
  // this was the last handle.
  std::shared_ptr<detail::EndpointInner> inner = std::move(inner_);
  // The driver must hear of the last handle: with no connection left it has nothing to wait
  // for and would otherwise keep the socket until some datagram happened to arrive.
  if (inner && inner->handles.fetch_sub(1, std::memory_order_acq_rel) == 1) inner->driver.wake();
}

// ---- Operations --------------------------------------------------------------------------------

void Endpoint::set_default_client_config(ClientConfig config) {
  // Tokens from NEW_TOKEN frames are kept for every later connection of the endpoint.
  if (!config.token_store) config.token_store = std::make_shared<proto::TokenMemoryCache>();
  std::lock_guard lock(inner_->mu);
  inner_->default_client_config = std::move(config);
}

vorn::Result<Connecting, ConnectError> Endpoint::connect(const proto::SocketAddr& remote, std::string_view server_name) {
  std::optional<ClientConfig> config;
  {
    std::lock_guard lock(inner_->mu);
    // The config is copied under the lock and used after it, so a concurrent
    // set_default_client_config does not affect this attempt.
    config = inner_->default_client_config;
  }
  if (!config) return vorn::err(ConnectError(ConnectError::NoDefaultClientConfig{}));
  return connect_with(*config, remote, server_name);
}

vorn::Result<Connecting, ConnectError> Endpoint::connect_with(const ClientConfig& config, const proto::SocketAddr& remote,
                                                              std::string_view server_name) {
  detail::EndpointInner& s = *inner_;
  std::lock_guard lock(s.mu);
  // driver_gone is set when the driver exits and close by close(); after either, no connection is
  // made.
  if (s.driver_gone || s.close) return vorn::err(ConnectError(ConnectError::EndpointStopping{}));
  proto::SocketAddr addr = remote;
  if (!remote.is_v4() && !s.ipv6) return vorn::err(ConnectError(ConnectError::InvalidRemoteAddress{remote}));
  if (remote.is_v4() && s.ipv6) addr = detail::to_ipv4_mapped(remote);

  auto made = s.proto.connect(s.runtime->now(), config, addr, server_name);
  if (!made) return vorn::err(std::move(made).error());
  auto [handle, protocol] = std::move(*made);

  std::unique_ptr<UdpSender> sender = s.socket->create_sender();
  ++s.outgoing_handshakes;

  // The connection driver waits on this notify; senders on the queue below wake it.
  auto driver_notify = std::make_shared<vorn::async::Notify>();
  auto [tx, rx] = detail::event_queue<detail::ConnectionEventMsg>(Waker(driver_notify));
  if (s.close) (void)tx.send(*s.close);
  // Once registered, the endpoint driver forwards datagrams for this handle into the queue.
  s.connections.insert_or_assign(handle, std::move(tx));

  auto [connected_tx, connected_rx] = vorn::async::oneshot<bool>();
  auto [handshake_tx, handshake_rx] = vorn::async::oneshot<std::monostate>();
  // events_tx lets the connection send endpoint events back to the endpoint driver.
  auto inner = std::make_shared<detail::ConnectionInner>(std::move(protocol), handle, std::move(rx), s.events_tx,
                                                         std::move(sender), s.runtime, std::move(driver_notify),
                                                         std::move(connected_tx), std::move(handshake_tx));
  ConnectionRef conn(std::move(inner));
  detail::spawn_connection_driver(conn);
  return Connecting(std::move(conn), std::move(connected_rx), std::move(handshake_rx));
}

void Endpoint::close(VarInt error_code, std::span<const uint8_t> reason) {
  // The reason is copied because the caller's span need not outlive this call.
  detail::CloseRequest request{error_code, proto::Bytes::copy_from(reason)};
  std::lock_guard lock(inner_->mu);
  inner_->close = request;
  // Send failures are ignored; the request stays stored so connect_with refuses new connections.
  for (auto& [handle, tx] : inner_->connections) (void)tx.send(request);
}

asio::awaitable<void> Endpoint::wait_idle() const {
  // Holding the state here keeps it alive while the coroutine is suspended, even if the handle is
  // destroyed.
  std::shared_ptr<detail::EndpointInner> s = inner_;
  for (;;) {
    std::optional<vorn::async::Notify::Notified> idle;
    {
      std::lock_guard lock(s->mu);
      if (s->connections.empty()) co_return;
      // The waiter is created under the same lock as the emptiness check, so a notification
      // between the check and the wait is not missed.
      idle.emplace(s->idle.notified());
    }
    co_await idle->wait();
  }
}

vorn::Result<proto::SocketAddr, IoError> Endpoint::local_addr() const {
  std::lock_guard lock(inner_->mu);
  return inner_->socket->local_addr();
}

size_t Endpoint::open_connections() const {
  std::lock_guard lock(inner_->mu);
  // Counts connections still registered, including ones closing but not yet drained.
  return inner_->connections.size();
}

}  // namespace ferrule
