// The engine's shutdown signal: one broadcast per engine run, created by the runtime start;
// every long-running service (TUN loops, local proxy listeners) holds its own subscription and
// ends when a value arrives or the channel closes.
//
//   auto [tx, rx] = shutdown_signal();
//   Socks5Listener listener(std::move(bound), dispatcher, tx.subscribe());
//   tx.send({});                                   // every subscriber wakes
#pragma once

#include <utility>
#include <variant>

#include "vorn/async/broadcast.h"

namespace brimlet {

using ShutdownSender = vorn::async::BroadcastSender<std::monostate>;
using ShutdownReceiver = vorn::async::BroadcastReceiver<std::monostate>;

// A fresh signal of capacity 1 and its first receiver.
inline std::pair<ShutdownSender, ShutdownReceiver> shutdown_signal() {
  return vorn::async::broadcast<std::monostate>(1);
}

}  // namespace brimlet
