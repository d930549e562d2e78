#include "vorn/network_extension/interface_watch.h"

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>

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
  if (thread_.joinable()) return err(std::string("the interface watch runs already"));
  // Subscribed before the first look, so that no change after it is missed.
  auto events = netlink::Socket::open(RTMGRP_LINK);
  if (!events) return err("netlink: " + events.error().message());
  auto queries = netlink::Socket::open();
  if (!queries) return err("netlink: " + queries.error().message());
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) return err("eventfd: " + last_error().message());
  events_.emplace(std::move(*events));
  queries_.emplace(std::move(*queries));
  handler_ = std::move(handler);
  thread_ = std::thread([this] { run(); });
  return {};
}

void InterfaceWatch::cancel() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // cancelled from the handler, which is the watch's last act
    return;
  }
  thread_.join();
}

Result<std::optional<InterfaceLoss>, std::string> InterfaceWatch::look() {
  auto links = queries_->dump(netlink::dump_request(RTM_GETLINK, AF_UNSPEC));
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
    pollfd fds[2] = {{events_->fd(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      log().write(oslog::Type::kError, "tunnel interface " + interface_.name + " no longer watched: " +
                                           last_error().message());
      return;
    }
    if (fds[1].revents) return;
    if (!fds[0].revents) continue;
    for (;;) {
      auto datagram = events_->receive();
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
