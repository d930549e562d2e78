/*
 * Creates the non-blocking outbound TCP and UDP sockets used for direct connections.
 * new_outbound_socket opens a raw descriptor for the target's address family and runs it through
 * bind_outbound_socket. Only after that does it hand the descriptor to an asio socket; FdGuard
 * closes it on every earlier return. bind_outbound_socket first calls the process-wide socket
 * protector. It then binds loopback targets to loopback and otherwise tries the outbound binds in
 * order. The protector is shared state: set_socket_protector swaps it, and protect_socket reads it
 * under a mutex.
 */
#include "brimlet/proxy/direct_socket.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "brimlet/proxy/mod.h"
#include "registration_thread.h"
#include "vorn/format.h"
#include "vorn/oslog/log.h"

namespace brimlet {

namespace {

constexpr const char* kTarget = "direct";

// The mutex guards only the pointer swap. Callers copy the shared_ptr and invoke the protector
// outside the lock, so replacing it mid-call cannot destroy the one running.
std::mutex g_protector_mutex;
std::shared_ptr<const SocketProtector> g_protector;

// Closes the descriptor unless released.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Copying is forbidden because two guards would close the same descriptor twice.
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  // Storing -1 makes the destructor skip close, passing ownership to the caller.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

IoResult<int> open_socket(bool v6, int type) {
  // The descriptor is non-blocking so it can be driven by the asio reactor, and close-on-exec
  // keeps it out of child processes.
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return vorn::err(IoError::last_os_error());
  return fd;
}

// The interface form of an OUTBOUND_BINDS entry: ties the socket to the device (on macOS the
// same entry sets IP_BOUND_IF / IPV6_BOUND_IF by index).
std::optional<IoError> bind_to_interface(int fd, const std::string& name) {
  // The interface name is checked first, so an unknown name fails with the OS error from the
  // lookup. The option is given the name's bytes without the terminating null.
  if (::if_nametoindex(name.c_str()) == 0) return IoError::last_os_error();
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.data(),
                   static_cast<socklen_t>(name.size())) != 0) {
    return IoError::last_os_error();
  }
  return std::nullopt;
}

IoResult<void> bind_address(int fd, bool is_tcp, const SocketAddr& local) {
  // A TCP socket bound to port 0 before it connects would take an ephemeral port for the
  // bind alone; let connect choose it, so that many connections share the port range.
  if (is_tcp && local.port == 0) {
    // The option's result is ignored, so the bind below goes ahead whether or not it took effect.
    int on = 1;
    (void)::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  }
  return RawSocketBinder(fd).bind(local);
}

}  // namespace

// An empty protector clears the global, after which protect_socket does nothing. The shared copy
// is built before taking the lock.
void set_socket_protector(SocketProtector protector) {
  std::shared_ptr<const SocketProtector> p;
  if (protector) p = std::make_shared<const SocketProtector>(std::move(protector));
  std::lock_guard lock(g_protector_mutex);
  g_protector = std::move(p);
}

IoResult<void> protect_socket(int fd) {
  std::shared_ptr<const SocketProtector> p;
  {
    std::lock_guard lock(g_protector_mutex);
    p = g_protector;
  }
  // With no protector installed, every socket passes unchanged.
  if (!p) return {};
  return (*p)(fd);
}

IoResult<void> bind_outbound_socket(int fd, bool is_tcp, const SocketAddr& indicator,
                                    const std::vector<option::OutboundBind>& binds) {
  // Protection runs before any bind, so loopback sockets are protected too.
  IoResult<void> protected_ = protect_socket(fd);
  if (!protected_) return protected_;

  const bool v6 = indicator.ip.is_v6();
  if (v6 && indicator.ip.to_v6() == asio::ip::address_v6::loopback()) {
    VLOG_DEBUG(kTarget, "socket bind loopback v6");
    return bind_address(fd, is_tcp, SocketAddr(asio::ip::address_v6::loopback(), 0));
  }
  if (!v6 && indicator.ip.to_v4().to_bytes()[0] == 127) {
    VLOG_DEBUG(kTarget, "socket bind loopback v4");
    return bind_address(fd, is_tcp, SocketAddr(asio::ip::address_v4::loopback(), 0));
  }

  std::optional<IoError> last;
  // The first entry that binds successfully wins. Interface entries apply to either family, while
  // address entries of the other family are skipped; a failed entry only records its error and the
  // next one is tried.
  for (const option::OutboundBind& bind : binds) {
    if (const auto* iface = std::get_if<option::OutboundBind::Interface>(&bind.value)) {
      if (auto error = bind_to_interface(fd, iface->name)) {
        last = std::move(error);
        continue;
      }
      VLOG_DEBUG(kTarget, "socket bind {}", iface->name);
      return {};
    }
    const auto& address = std::get<option::OutboundBind::Address>(bind.value).address;
    if (address.is_v6() != v6) continue;
    // Port 0 lets the system pick the local port (for TCP, deferred to connect).
    SocketAddr local(address, 0);
    IoResult<void> bound = bind_address(fd, is_tcp, local);
    if (!bound) {
      last = std::move(bound).error();
      continue;
    }
    VLOG_DEBUG(kTarget, "socket bind {}", local.to_string());
    return {};
  }
  if (last) return vorn::err(std::move(*last));
  return vorn::err(IoError::invalid_input("could not bind to any address or interface"));
}

namespace {

// A socket of `Protocol` for `target`'s family, bound as the outbound binds say and handed to
// the reactor.
template <class Protocol>
IoResult<typename Protocol::socket> new_outbound_socket(const asio::any_io_executor& ex,
                                                        const SocketAddr& target,
                                                        const std::vector<option::OutboundBind>& binds) {
  constexpr bool kTcp = std::is_same_v<Protocol, asio::ip::tcp>;
  const bool v6 = target.ip.is_v6();
  IoResult<int> fd = open_socket(v6, kTcp ? SOCK_STREAM : SOCK_DGRAM);
  if (!fd) return vorn::err(std::move(fd).error());
  FdGuard guard(*fd);
  // The guard still owns the descriptor here, so a bind failure closes it on return.
  IoResult<void> bound = bind_outbound_socket(guard.get(), kTcp, target, binds);
  if (!bound) return vorn::err(std::move(bound).error());
  typename Protocol::socket socket(ex);
  std::error_code ec;
  // The guard is released only after the asio socket accepted the descriptor; on an error the
  // guard still closes it.
  assign_apart(socket, v6 ? Protocol::v6() : Protocol::v4(), guard.get(), ec);
  if (ec) return vorn::err(IoError::from_code(ec));
  guard.release();
  return socket;
}

}  // namespace

// The indicator only selects the address family and the loopback handling; no connection is made
// to it here.
IoResult<asio::ip::udp::socket> new_udp_socket(const asio::any_io_executor& ex,
                                               const SocketAddr& indicator,
                                               const std::vector<option::OutboundBind>& binds) {
  return new_outbound_socket<asio::ip::udp>(ex, indicator, binds);
}

IoResult<asio::ip::tcp::socket> new_tcp_socket(const asio::any_io_executor& ex,
                                               const SocketAddr& destination,
                                               const std::vector<option::OutboundBind>& binds) {
  return new_outbound_socket<asio::ip::tcp>(ex, destination, binds);
}

// Enables TCP keepalive on a connected socket, returning the OS error if the option cannot be set.
IoResult<void> apply_socket_opts(asio::ip::tcp::socket& socket) {
  int on = 1;
  if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    return vorn::err(IoError::last_os_error());
  }
  return {};
}

}  // namespace brimlet
