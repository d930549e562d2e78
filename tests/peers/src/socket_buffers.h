// Deep socket buffers for the test servers' UDP sockets.
#pragma once

#include <sys/socket.h>

#include <utility>

namespace vorn::peers {

// Asks for `bytes` of receive and send buffer: beyond the system limit with the privilege to
// force it, else up to that limit. (A plain request after a forced one would cut the buffer
// back to the limit.) A burst that a server's thread has not read yet must not be lost at the
// server itself: the loss a test sees comes from its own knobs only.
inline void deepen_socket_buffers(int fd, int bytes) {
  for (auto [forced, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    if (::setsockopt(fd, SOL_SOCKET, forced, &bytes, sizeof bytes) != 0) {
      (void)::setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
    }
  }
}

}  // namespace vorn::peers
