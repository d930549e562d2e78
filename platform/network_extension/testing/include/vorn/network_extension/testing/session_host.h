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

namespace vorn::ne::testing {

[[noreturn]] inline void run_host_until_killed(const TunnelSessionSettings& settings,
                                               const std::filesystem::path& ready) {
  std::promise<void> connected;
  bool once = false;
  TunnelSession session(settings, [&](const StatusEvent& e) {
    if (e.status == TunnelStatus::kConnected && !once) {
      once = true;
      connected.set_value();
    }
  });
  if (!session.start(std::nullopt)) ::_exit(2);
  connected.get_future().wait();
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
