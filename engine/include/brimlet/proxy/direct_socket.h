// How the engine opens sockets for traffic that leaves the machine directly, outside the
// tunnel: each fresh socket first passes the process-wide socket protector (where the
// packet-tunnel provider marks it so that its packets bypass the tunnel's routes), then is
// bound by the outbound bind list (OUTBOUND_INTERFACE: local addresses or interface names).
//
//   set_socket_protector([](int fd) { return set_mark(fd, kBypassMark); });   // provider
//   IoResult<asio::ip::udp::socket> s = new_udp_socket(ex, SocketAddr(dest_ip, 0));
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <functional>
#include <vector>

#include "brimlet/config/option.h"
#include "brimlet/io_error.h"
#include "brimlet/session.h"

namespace brimlet {

// Called with every socket the engine opens for direct traffic (direct TCP and UDP, and the
// tunnel's own sockets), after creation and before bind or connect. Its error fails the
// socket.
using SocketProtector = std::function<IoResult<void>(int fd)>;

// Installs the protector for the rest of the process (an empty one: none). The default is
// none, so sockets are left as created.
void set_socket_protector(SocketProtector protector);
// Runs the installed protector on `fd`; success when none is installed.
IoResult<void> protect_socket(int fd);

// Protects and binds a fresh socket of the family of `indicator` (the dial's destination):
// a loopback destination binds to the same loopback address, port 0; otherwise the first
// entry of `binds` that succeeds (an interface name binds the socket to that device; an
// address of the socket's family is bound, others are skipped). Fails with the last error,
// or "could not bind to any address or interface" when no entry applied.
IoResult<void> bind_outbound_socket(int fd, bool is_tcp, const SocketAddr& indicator,
                                    const std::vector<option::OutboundBind>& binds);

// A non-blocking UDP socket of the indicator's family, protected, bound and registered with
// the runtime. The indicator's port is not used.
IoResult<asio::ip::udp::socket> new_udp_socket(
    const asio::any_io_executor& ex, const SocketAddr& indicator,
    const std::vector<option::OutboundBind>& binds = option::OUTBOUND_BINDS());

// A TCP socket of the destination's family, protected, bound and registered; not connected.
IoResult<asio::ip::tcp::socket> new_tcp_socket(
    const asio::any_io_executor& ex, const SocketAddr& destination,
    const std::vector<option::OutboundBind>& binds = option::OUTBOUND_BINDS());

// SO_KEEPALIVE on a connected TCP socket.
IoResult<void> apply_socket_opts(asio::ip::tcp::socket& socket);

}  // namespace brimlet
