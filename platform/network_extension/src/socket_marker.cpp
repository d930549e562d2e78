/*
 * Sets SO_MARK on a socket. SocketMarker applies its stored mark and returns an empty error_code
 * on success, or the error from setsockopt.
 */
#include "vorn/network_extension/socket_marker.h"

#include <sys/socket.h>

#include "vorn/file_io.h"

namespace vorn::ne {

Result<void, std::error_code> mark_socket(int fd, std::uint32_t mark) {
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return err(last_error());
  return {};
}

MarkOutcome SocketMarker::operator()(int fd) const {
  auto r = mark_socket(fd, mark_);
  return MarkOutcome{r ? std::error_code() : r.error()};
}

}  // namespace vorn::ne
