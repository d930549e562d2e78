/*
 * Runs a caller's body on its own thread with an event socket, a query socket and an eventfd,
 * which cancel signals to wake the body.
 */
#include "vorn/network_extension/netlink_watcher.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include "vorn/file_io.h"

namespace vorn::ne::netlink {

Result<void, std::string> Watcher::start(std::uint32_t groups, std::function<void()> body) {
  if (running()) return err(std::string("it runs already"));
  auto events = Socket::open(groups);
  if (!events) return err("netlink: " + events.error().message());
  auto queries = Socket::open();
  if (!queries) return err("netlink: " + queries.error().message());
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) return err("eventfd: " + last_error().message());
  // The sockets are stored only once every open has succeeded.
  events_.emplace(std::move(*events));
  queries_.emplace(std::move(*queries));
  thread_ = std::thread(std::move(body));
  return {};
}

void Watcher::cancel() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  // Called from the body's own thread, join would wait on itself, so the thread is detached
  // instead.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // the body ends once it returns to its loop
    return;
  }
  thread_.join();
}

}  // namespace vorn::ne::netlink
