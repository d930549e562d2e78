// Watches one network interface through rtnetlink link events and reports, once, when it
// goes down or away: the kernel then takes the routes that send traffic into it away with it,
// and whatever the interface carried has nowhere to go. A quick flap loses them as well, for
// the kernel does not bring them back when the interface comes up again; so the events decide,
// not how the interface reads afterwards: one that says the interface is not up, or that it
// was deleted, is a loss. Where events may have gone unseen (before the first look, or when
// the kernel could not deliver them to a full socket) the watch looks at the kernel's link
// list and at the tunnel's routing table: an IPv4 prefix of that table that is left with only
// its `unreachable` fallback has lost its route over the interface, which counts as the
// interface having gone down.
//
//   InterfaceWatch watch(flow->interface(), applier_settings.table);
//   watch.start([](InterfaceLoss loss) { ... });   // on the watch's own thread
//   watch.cancel();
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "vorn/network_extension/netlink_watcher.h"
#include "vorn/network_extension/tun_packet_flow.h"
#include "vorn/result.h"

namespace vorn::ne {

enum class InterfaceLoss : std::uint8_t {
  kDown,     // no longer up (`ip link set <name> down`), even if only for an instant
  kRemoved,  // deleted (`ip link del <name>`)
};

// "went down", "was removed".
std::string_view interface_loss_text(InterfaceLoss loss);

class InterfaceWatch {
 public:
  using Handler = std::function<void(InterfaceLoss loss)>;

  // `table`: the routing table whose routes over the interface it checks.
  InterfaceWatch(TunnelInterface interface, std::uint32_t table)
      : interface_(std::move(interface)), table_(table) {}
  ~InterfaceWatch();
  InterfaceWatch(const InterfaceWatch&) = delete;
  InterfaceWatch& operator=(const InterfaceWatch&) = delete;

  // Subscribes to link events and starts the watch's thread, which looks at the interface at
  // once and then reports its loss at most once.
  Result<void, std::string> start(Handler handler);
  // Stops watching; waits for a report in progress unless called from the handler.
  void cancel();

 private:
  void run();
  // The interface and its routes as the kernel has them now.
  Result<std::optional<InterfaceLoss>, std::string> look();
  // What one event about a link says of ours.
  std::optional<InterfaceLoss> judge(const netlink::LinkInfo& link);

  TunnelInterface interface_;
  std::uint32_t table_;
  Handler handler_;
  netlink::Watcher watcher_;
};

}  // namespace vorn::ne
