// The thread of a component that follows rtnetlink events (the path monitor, the tunnel
// interface's watch): an event socket subscribed before the thread starts, so that no change
// after the start is missed, a socket for the thread's own dumps, and a wake-up that tells the
// thread to end. The thread's body is the component's; it polls wake_fd() beside the events.
//
//   watcher_.start(RTMGRP_LINK, [this] { run(); });   // run() polls events().fd(), wake_fd()
//   watcher_.cancel();
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "vorn/network_extension/rtnetlink.h"
#include "vorn/result.h"
#include "vorn/unique_fd.h"

namespace vorn::ne::netlink {

class Watcher {
 public:
  Watcher() = default;
  ~Watcher() { cancel(); }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Opens the sockets and runs `body` on a thread of its own.
  Result<void, std::string> start(std::uint32_t groups, std::function<void()> body);
  // Wakes the body to end and waits for it, unless called from the body itself (a handler
  // that stops its component), which ends once it returns.
  void cancel();
  bool running() const { return thread_.joinable(); }

  Socket& events() { return *events_; }
  Socket& queries() { return *queries_; }
  // Readable once cancel() was called.
  int wake_fd() const { return wake_.get(); }

 private:
  UniqueFd wake_;
  std::optional<Socket> events_;
  std::optional<Socket> queries_;
  std::thread thread_;
};

}  // namespace vorn::ne::netlink
