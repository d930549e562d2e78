#include "vorn/network_extension/interface_watch.h"

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>

#include <cerrno>

#include "ne_log.h"
#include "vorn/file_io.h"

namespace vorn::ne {

std::string_view interface_loss_text(InterfaceLoss loss) {
  switch (loss) {
    case InterfaceLoss::kDown: return "went down";
    case InterfaceLoss::kRemoved: return "was removed";
  }
  return "was lost";
}

InterfaceWatch::~InterfaceWatch() { cancel(); }

Result<void, std::string> InterfaceWatch::start(Handler handler) {
  if (watcher_.running()) return err(std::string("the interface watch runs already"));
  handler_ = std::move(handler);
  // Subscribed before the first look, so that no change after it is missed.
  return watcher_.start(RTMGRP_LINK, [this] { run(); });
}

void InterfaceWatch::cancel() { watcher_.cancel(); }

Result<std::optional<InterfaceLoss>, std::string> InterfaceWatch::look() {
  auto links = watcher_.queries().dump(netlink::dump_request(RTM_GETLINK, AF_UNSPEC));
  if (!links) return err("netlink dump: " + links.error().message());
  for (const auto& m : *links) {
    auto link = netlink::parse_link(m.view());
    if (!link || link->index != interface_.index) continue;
    if (link->flags & IFF_UP) return std::optional<InterfaceLoss>();
    return std::optional<InterfaceLoss>(InterfaceLoss::kDown);
  }
  return std::optional<InterfaceLoss>(InterfaceLoss::kRemoved);
}

void InterfaceWatch::run() {
  for (bool due = true;;) {
    if (due) {
      due = false;
      auto seen = look();
      if (!seen) {
        // Not knowing is no loss: the next event looks again.
        log().write(oslog::Type::kError, "tunnel interface " + interface_.name + " not looked at: " + seen.error());
      } else if (*seen) {
        if (handler_) handler_(**seen);
        return;
      }
    }
    pollfd fds[2] = {{watcher_.events().fd(), POLLIN, 0}, {watcher_.wake_fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      log().write(oslog::Type::kError, "tunnel interface " + interface_.name + " no longer watched: " +
                                           last_error().message());
      return;
    }
    if (fds[1].revents) return;
    if (!fds[0].revents) continue;
    for (;;) {
      auto datagram = watcher_.events().receive();
      if (!datagram) {
        if (datagram.error().value() == ENOBUFS) {
          due = true;  // events were lost: the link list tells what they said
          continue;
        }
        break;  // EAGAIN: drained
      }
      for (const auto& m : netlink::split_messages(*datagram)) {
        auto link = netlink::parse_link(m);
        due |= link && link->index == interface_.index;
      }
    }
  }
}

}  // namespace vorn::ne
