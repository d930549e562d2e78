/*
 * Default ProxyStream behaviour for vectored writes and readiness, and binding of TCP or raw
 * sockets to a local address. IPv4 and IPv6 addresses each get their own sockaddr form.
 */
#include "brimlet/proxy/mod.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace brimlet {

// Writes only the first non-empty slice and returns its count, which may be partial. The caller
// loops on the result; all slices empty gives 0.
asio::awaitable<IoResult<std::size_t>> ProxyStream::write_vectored(std::span<const Bytes> slices) {
  for (const Bytes& s : slices) {
    if (!s.empty()) co_return co_await write(s);
  }
  co_return std::size_t{0};
}

// Reports readiness at once; a stream that can tell overrides this.
asio::awaitable<IoResult<void>> ProxyStream::wait_readable() { co_return IoResult<void>(); }

// Nullopt means no non-blocking read is available, so the caller must use read().
std::optional<IoResult<std::size_t>> ProxyStream::try_read(MutableBytes) { return std::nullopt; }

IoResult<void> TcpSocketBinder::bind(const SocketAddr& local) {
  // A closed socket gives EBADF rather than passing an invalid handle to bind().
  if (!socket_.is_open()) {
    return vorn::err(IoError::from_code(std::make_error_code(std::errc::bad_file_descriptor)));
  }
  return RawSocketBinder(socket_.native_handle()).bind(local);
}

IoResult<void> RawSocketBinder::bind(const SocketAddr& local) {
  int rc;
  if (local.ip.is_v4()) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // htons puts the port in network order, e.g. 1080 goes out as bytes 0x04 0x38.
    sa.sin_port = htons(local.port);
    auto bytes = local.ip.to_v4().to_bytes();
    std::memcpy(&sa.sin_addr, bytes.data(), bytes.size());
    rc = ::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(local.port);
    sa.sin6_flowinfo = 0;
    auto v6 = local.ip.to_v6();
    auto bytes = v6.to_bytes();
    std::memcpy(&sa.sin6_addr, bytes.data(), bytes.size());
    // Keeping the scope id lets a link-local address such as fe80::1%2 bind on the right
    // interface.
    sa.sin6_scope_id = v6.scope_id();
    rc = ::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  }
  // The error comes from errno, which ::bind sets on failure.
  if (rc != 0) return vorn::err(IoError::last_os_error());
  return {};
}

}  // namespace brimlet
