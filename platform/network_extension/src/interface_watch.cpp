#include "vorn/network_extension/interface_watch.h"

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "ne_log.h"
#include "vorn/file_io.h"

namespace vorn::ne {

namespace {

// Our interface in the kernel's link list now; none when it is not there.
Result<std::optional<netlink::LinkInfo>, std::string> listed_link(netlink::Socket& queries, int index) {
  auto links = queries.dump(netlink::dump_request(RTM_GETLINK, AF_UNSPEC));
  if (!links) return err("netlink dump: " + links.error().message());
  for (const auto& m : *links) {
    auto link = netlink::parse_link(m.view());
    if (link && link->index == index) return std::optional<netlink::LinkInfo>(std::move(*link));
  }
  return std::optional<netlink::LinkInfo>();
}

// Whether an IPv4 prefix of `table` is left with its `unreachable` fallback alone, without its
// route over the interface `index`.
Result<bool, std::string> a_route_is_gone(netlink::Socket& queries, std::uint32_t table, int index) {
  auto routes = queries.dump(netlink::dump_request(RTM_GETROUTE, AF_INET));
  if (!routes) return err("netlink dump: " + routes.error().message());
  using Prefix = std::pair<std::optional<netlink::Address>, std::uint8_t>;
  std::set<Prefix> backed, carried;
  for (const auto& m : *routes) {
    auto route = netlink::parse_route(m.view());
    if (!route || route->table != table) continue;
    Prefix prefix{route->destination, route->destination_length};
    if (route->type == RTN_UNREACHABLE) {
      backed.insert(std::move(prefix));
    } else if (std::find(route->interfaces.begin(), route->interfaces.end(), index) != route->interfaces.end()) {
      carried.insert(std::move(prefix));
    }
  }
  return std::any_of(backed.begin(), backed.end(), [&](const Prefix& p) { return !carried.count(p); });
}

}  // namespace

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
  auto link = listed_link(watcher_.queries(), interface_.index);
  if (!link) return err(std::move(link).error());
  if (!*link) return std::optional<InterfaceLoss>(InterfaceLoss::kRemoved);
  if (!((*link)->flags & IFF_UP)) return std::optional<InterfaceLoss>(InterfaceLoss::kDown);
  // Up now, but it may have been down meanwhile.
  auto gone = a_route_is_gone(watcher_.queries(), table_, interface_.index);
  if (!gone) return err(std::move(gone).error());
  if (*gone) return std::optional<InterfaceLoss>(InterfaceLoss::kDown);
  return std::optional<InterfaceLoss>();
}

std::optional<InterfaceLoss> InterfaceWatch::judge(const netlink::LinkInfo& link) {
  if (link.index != interface_.index) return std::nullopt;
  if (link.deleted) return InterfaceLoss::kRemoved;
  if (link.flags & IFF_UP) return std::nullopt;
  // A removal takes the interface down first, with an event of its own. The kernel lists the
  // links again only once the removal is through, so the list tells which of the two it was.
  auto listed = listed_link(watcher_.queries(), interface_.index);
  if (listed && !*listed) return InterfaceLoss::kRemoved;
  return InterfaceLoss::kDown;
}

void InterfaceWatch::run() {
  auto report = [this](InterfaceLoss loss) {
    if (handler_) handler_(loss);
  };
  for (bool look_due = true;;) {
    if (look_due) {
      look_due = false;
      auto seen = look();
      if (!seen) {
        // Not knowing is no loss: the next event tells.
        log().write(oslog::Type::kError, "tunnel interface " + interface_.name + " not looked at: " + seen.error());
      } else if (*seen) {
        report(**seen);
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
          look_due = true;  // events were lost: what they said is looked for in the kernel's tables
          continue;
        }
        break;  // EAGAIN: drained
      }
      for (const auto& m : netlink::split_messages(*datagram)) {
        auto link = netlink::parse_link(m);
        if (!link) continue;
        if (auto loss = judge(*link)) {
          report(*loss);
          return;
        }
      }
    }
  }
}

}  // namespace vorn::ne
