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
// The caller waits for the registration (an epoll_ctl away); the reactor takes registrations
// from any thread.
#pragma once

#include <system_error>
#include <type_traits>

namespace brimlet {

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
// registration thread.
template <class Socket, class Protocol>
void assign_apart(Socket& socket, const Protocol& protocol, int fd, std::error_code& ec) {
  on_registration_thread([&]() noexcept { socket.assign(protocol, fd, ec); });
}

}  // namespace brimlet
