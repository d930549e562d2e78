/*
 * Runs the path monitor loop on the watcher's thread. start subscribes to the link, address and
 * route groups. run then polls the event socket and the wake fd. When an event can affect the
 * path, run schedules a look after the coalescing delay. look dumps the whole kernel state over
 * the query socket and evaluates it. A path that differs from current_ is stored under mutex_ and
 * passed to the handler.
 */
#include "vorn/path_monitor/path_monitor.h"

#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "vorn/file_io.h"
#include "vorn/oslog/oslog.h"

namespace vorn::nw {

namespace netlink = ne::netlink;

namespace {

const oslog::Log& log() {
  static const oslog::Log l("com.dorvex.vpn1", "PathMonitor");
  return l;
}

}  // namespace

PathMonitor::PathMonitor(PathMonitorSettings settings) : settings_(std::move(settings)) {}

PathMonitor::~PathMonitor() { cancel(); }

Path PathMonitor::current_path() const {
  std::lock_guard lock(mutex_);
  return current_;
}

Result<void, std::string> PathMonitor::start(Handler handler) {
  // A second start while running is refused, and the first handler is left in place.
  if (watcher_.running()) return err(std::string("the path monitor runs already"));
  handler_ = std::move(handler);
  auto started = watcher_.start(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                                    RTMGRP_IPV6_ROUTE,
                                [this] { run(); });
  if (!started) return err(started.error());
  return {};
}

void PathMonitor::cancel() { watcher_.cancel(); }

Result<Path, std::string> PathMonitor::look() {
  PathSnapshot snapshot;
  // The four dumps are links, addresses of every family, and routes once for IPv4 and once for
  // IPv6.
  for (auto [type, family] : {std::pair{RTM_GETLINK, AF_UNSPEC}, std::pair{RTM_GETADDR, AF_UNSPEC},
                              std::pair{RTM_GETROUTE, AF_INET}, std::pair{RTM_GETROUTE, AF_INET6}}) {
    auto messages = watcher_.queries().dump(netlink::dump_request(static_cast<std::uint16_t>(type), family));
    // If any dump fails, the whole look is abandoned, so a partial snapshot is never reported.
    if (!messages) return err("netlink dump: " + messages.error().message());
    for (const auto& m : *messages) snapshot.add(m.view());
  }
  return evaluate_path(snapshot, settings_.ignored_interfaces);
}

void PathMonitor::run() {
  using Clock = std::chrono::steady_clock;
  // The first look happens at once; every later one a coalescing delay after its first event.
  std::optional<Clock::time_point> due = Clock::now();
  bool first = true;
  for (;;) {
    // A timeout of -1 blocks until an event or a cancel when no look is pending.
    int timeout = -1;
    if (due) {
      // Rounding up keeps poll from waking just before the due time and spinning. For example,
      // 30.2 ms left gives 31. A time already past gives 0.
      timeout = static_cast<int>(
          std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count()));
    }
    pollfd fds[2] = {{watcher_.events().fd(), POLLIN, 0}, {watcher_.wake_fd(), POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
      log().write(oslog::Type::kError, "path monitor stopped: " + last_error().message());
      return;
    }
    // A readable wake fd means cancel, and it is checked before any events.
    if (fds[1].revents) return;
    if (fds[0].revents) {
      for (;;) {
        auto datagram = watcher_.events().receive();
        if (!datagram) {
          if (datagram.error().value() == ENOBUFS) {
            // Events were lost: the next look at the whole state makes up for them.
            if (!due) due = Clock::now() + settings_.coalesce;
            continue;
          }
          // Any other receive error also ends the drain loop.
          break;  // EAGAIN: drained
        }
        for (const auto& m : netlink::split_messages(*datagram)) {
          // Only the first relevant event of a burst sets the due time. Later ones do not push it
          // back, so a steady stream of events cannot delay the look forever.
          if (!due && affects_path(m)) due = Clock::now() + settings_.coalesce;
        }
      }
    }
    if (!due || Clock::now() < *due) continue;
    due.reset();
    auto path = look();
    if (!path) {
      log().write(oslog::Type::kError, path.error());
      // A failed look is retried after another coalescing delay.
      due = Clock::now() + settings_.coalesce;
      continue;
    }
    {
      std::lock_guard lock(mutex_);
      // The first path is always reported, even if it equals the default Path in current_.
      if (!first && *path == current_) continue;
      current_ = *path;
    }
    first = false;
    log().write(oslog::Type::kInfo, "path " + path->to_string());
    // The handler runs outside mutex_, so it may call current_path.
    if (handler_) handler_(*path);
    pollfd wake{watcher_.wake_fd(), POLLIN, 0};
    // cancel called from the handler does not wait, so the wake fd is checked here, before the
    // next loop.
    if (::poll(&wake, 1, 0) > 0) return;  // cancelled by the handler
  }
}

}  // namespace vorn::nw
