// Hands the engine's sockets to the reactor from a thread of its own.
//
// Asio's reactor keeps a record for every socket it has had open at once and never frees it:
// a closed socket's record waits in a pool for the next socket. Made on the engine's thread,
// those records land among the flows' own memory, one or two per flow, and once a burst of
// flows has closed they fence what the flows freed into holes of a few pages that the
// allocator cannot give back (a thousand idle flows left some 9 MiB behind that way). Made on
// a thread of its own, they come from that thread's allocator arena and lie together, and
// the flows' memory can go back whole.
//
//   asio::ip::tcp::socket socket(ex);
//   std::error_code ec;
//   assign_apart(socket, asio::ip::tcp::v4(), fd, ec);   // as socket.assign(...), elsewhere
//
// The caller waits for the registration (an epoll_ctl away, but a thread hop of some 20 us);
// the reactor takes registrations from any thread. So the hop is taken only when the pool
// may have to grow: for a descriptor numbered above every one registered so far on that
// context. Descriptors are numbered lowest free first, so such a descriptor means more are
// open than ever before; below it, a closed socket's record is most likely waiting for it.
#pragma once

#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>
#include <system_error>
#include <type_traits>

namespace brimlet {

// Whether a socket with descriptor `fd` is registered apart on `context`: whether `fd` is
// above every descriptor that asked so far on that context (which it then becomes).
bool registers_apart(asio::execution_context& context, int fd);

namespace detail {
// Runs `fn(arg)` on the registration thread and returns once it has run.
void run_on_registration_thread(void (*fn)(void*), void* arg);
}  // namespace detail

// Runs `f()` on the registration thread and returns once it has run. `f` must not throw.
template <class F>
void on_registration_thread(F&& f) {
  using Fn = std::remove_reference_t<F>;
  detail::run_on_registration_thread([](void* p) { (*static_cast<Fn*>(p))(); },
                                     const_cast<void*>(static_cast<const void*>(&f)));
}

// `socket.assign(protocol, fd, ec)`, with the reactor's record for it made on the
// registration thread when registers_apart() says so.
template <class Socket, class Protocol>
void assign_apart(Socket& socket, const Protocol& protocol, int fd, std::error_code& ec) {
  if (registers_apart(asio::query(socket.get_executor(), asio::execution::context), fd)) {
    on_registration_thread([&]() noexcept { socket.assign(protocol, fd, ec); });
  } else {
    socket.assign(protocol, fd, ec);
  }
}

}  // namespace brimlet
