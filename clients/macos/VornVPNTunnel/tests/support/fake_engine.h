// An engine that stands in for brimlet in the provider's tests: it records what the provider
// asks of it, reads packets through the read callback on a thread of its own as the engine's
// reader does (resting 1 ms after a read without a packet), calls the ready callback when
// told, and returns from its start only once shut down (or told to end) and its reader has left.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vorn/network_extension/testing/inbox.h"
#include "vorn/tunnel_provider/engine.h"

namespace vorn::tunnel_provider::testing {

class FakeEngine final : public Engine {
 public:
  enum class Behaviour { kReady, kNeverReady, kFailStart };

  Behaviour behaviour = Behaviour::kReady;
  // What a start that fails (kFailStart) gives as its reason.
  std::string failure = "invalid IP address syntax";
  // How many shutdowns after the start are refused, as before the engine's start registers:
  // counted rather than timed, so that a stop comes early however slow the machine is.
  int refused_shutdowns = 0;

  // "connected callback", "cluster true", "fastest false", "network change", "start",
  // "shutdown refused", "shutdown", "ended".
  ne::testing::Inbox<std::string> calls;
  ne::testing::Inbox<std::vector<std::uint8_t>> packets_read;

  void set_connected_callback(brimlet_connected_fn callback) override;
  void set_fastest_mode(bool enabled) override;
  void set_cluster_enabled(bool enabled) override;
  void notify_network_change() override;
  vorn::Result<void, std::string> start(const EngineLaunch& launch) override;
  bool shutdown(std::uint16_t rt_id) override;
  // Ends a running start on its own, as the engine does when it fails: with `why` as its
  // error, or cleanly when empty.
  void end(std::string why);

  std::optional<EngineLaunch> launched() const;
  // Writes a packet through the write callback, as the engine's stack would.
  std::int32_t write(const std::vector<std::uint8_t>& packet) const;
  // The reader's last result below 0, if any.
  std::optional<std::int32_t> reader_error() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  brimlet_connected_fn callback_ = nullptr;
  std::optional<EngineLaunch> launch_;
  bool started_ = false;
  int refusals_left_ = 0;
  bool shutdown_requested_ = false;
  std::optional<std::string> ended_with_;
  std::atomic<bool> reader_stop_{false};
  std::optional<std::int32_t> reader_error_;
};

}  // namespace vorn::tunnel_provider::testing
