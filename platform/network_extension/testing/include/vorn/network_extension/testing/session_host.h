// A host process for tests that kill the host: in a forked child, a session starts the
// provider, the child writes `ready` once it is connected and then waits to be killed.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "vorn/network_extension/tunnel_session.h"
#include "vorn/testing/bounded_wait.h"

namespace vorn::ne::testing {

[[noreturn]] inline void run_host_until_killed(const TunnelSessionSettings& settings,
                                               const std::filesystem::path& ready) {
  // Set by the first connected or disconnected: a provider that ends without connecting ends
  // the host at once rather than leaving it waiting (the test then finds no `ready`).
  std::promise<bool> settled;
  bool once = false;
  TunnelSession session(settings, [&](const StatusEvent& e) {
    if ((e.status == TunnelStatus::kConnected || e.status == TunnelStatus::kDisconnected) && !once) {
      once = true;
      settled.set_value(e.status == TunnelStatus::kConnected);
    }
  });
  if (!session.start(std::nullopt)) ::_exit(2);
  auto connected = settled.get_future();
  if (connected.wait_for(vorn::bounded_wait::kPassingPathLimit) != std::future_status::ready) ::_exit(4);
  if (!connected.get()) ::_exit(5);
  std::ofstream(ready) << "1";
  for (;;) ::pause();
}

inline bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vorn::ne::testing
