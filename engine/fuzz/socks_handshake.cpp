// The local SOCKS proxy's handshake on whatever a client sends: the bytes arrive on one end of
// a socket pair whose sending side then ends, so every handshake ends too, with a request it
// can dispatch or an error.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <system_error>

#include "brimlet/proxy/own_listeners.h"
#include "brimlet/proxy/socks5.h"
#include "vorn/async/runtime.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* rt = new vorn::async::CurrentThreadRuntime();
  // The proxy's own address, so that requests for it take the refusal's path.
  static auto* own = [] {
    auto* o = new brimlet::OwnListeners();
    o->add(brimlet::SocketAddr(asio::ip::address_v4::loopback(), 1086));
    return o;
  }();
  // A handshake reads a little over 2 KiB at most; more would only fill the pair's buffer.
  size = std::min<std::size_t>(size, 4096);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  if (size > 0 && ::send(fds[0], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
    __builtin_trap();
  }
  ::shutdown(fds[0], SHUT_WR);

  asio::ip::tcp::socket socket(rt->executor());
  std::error_code ec;
  socket.assign(asio::ip::tcp::v4(), fds[1], ec);
  if (ec) __builtin_trap();
  brimlet::TcpStream stream(std::move(socket));
  brimlet::IoResult<brimlet::ProxyRequest> request = rt->block_on(brimlet::socks_handshake(stream, *own));
  if (request) {
    const brimlet::SocksAddr& d = request->destination;
    if (d.is_domain() && d.host().size() > brimlet::SocksAddr::kMaxDomainLength) __builtin_trap();
    if (request->inbound_tag != "socks5" && request->inbound_tag != "socks4") __builtin_trap();
  }
  ::close(fds[0]);
  return 0;
}
