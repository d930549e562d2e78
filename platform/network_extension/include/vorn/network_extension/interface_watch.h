// Watches one network interface through rtnetlink link events and reports, once, when it
// goes down or away: the kernel then takes the routes that send traffic into it away with it,
// and whatever the interface carried has nowhere to go. An event about the interface (or
// events the kernel could not deliver to a full socket) makes the watch look at the kernel's
// link list, which alone decides; the first look is at once, so that a loss just before the
// start is not missed.
//
//   InterfaceWatch watch(flow->interface());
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
  kDown,     // no longer up (`ip link set <name> down`)
  kRemoved,  // deleted (`ip link del <name>`)
};

// "went down", "was removed".
std::string_view interface_loss_text(InterfaceLoss loss);

class InterfaceWatch {
 public:
  using Handler = std::function<void(InterfaceLoss loss)>;

  explicit InterfaceWatch(TunnelInterface interface) : interface_(std::move(interface)) {}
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
  // The interface as the kernel's link list has it now.
  Result<std::optional<InterfaceLoss>, std::string> look();

  TunnelInterface interface_;
  Handler handler_;
  netlink::Watcher watcher_;
};

}  // namespace vorn::ne
