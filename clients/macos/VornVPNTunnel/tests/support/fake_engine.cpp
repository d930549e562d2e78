/*
 * Carries out the fake engine: each call the provider makes is pushed onto calls, and start blocks
 * as the engine's own start does, until a shutdown is taken or end is called. One mutex guards the
 * launch, the started flag and the refusal count, the shutdown and end state, and the reader's
 * error. reader_stop_ is atomic, so the reader thread checks it without taking the lock.
 */
#include "fake_engine.h"

namespace vorn::tunnel_provider::testing {

void FakeEngine::set_connected_callback(brimlet_connected_fn callback) {
  std::lock_guard lock(mutex_);
  callback_ = callback;
  calls.push("connected callback");
}

void FakeEngine::set_fastest_mode(bool enabled) { calls.push(std::string("fastest ") + (enabled ? "true" : "false")); }

void FakeEngine::set_cluster_enabled(bool enabled) {
  calls.push(std::string("cluster ") + (enabled ? "true" : "false"));
}

void FakeEngine::notify_network_change() { calls.push("network change"); }

vorn::Result<void, std::string> FakeEngine::start(const EngineLaunch& launch) {
  calls.push("start");
  brimlet_connected_fn callback = nullptr;
  {
    std::lock_guard lock(mutex_);
    launch_ = launch;
    started_ = true;
    // The count is reset at each start, so shutdown is refused refused_shutdowns times after a
    // start before one is taken.
    refusals_left_ = refused_shutdowns;
    callback = callback_;
  }
  // A failing start records both "start" and "ended" and returns without starting a reader or
  // waiting.
  if (behaviour == Behaviour::kFailStart) {
    calls.push("ended");
    return vorn::err(failure);
  }
  // Cleared before the thread begins, since an end called earlier may have left it set.
  reader_stop_ = false;
  // The lambda captures launch by reference, which holds because start joins this thread before it
  // returns.
  std::thread reader([&] {
    // At least 1500 bytes, even when the MTU is smaller.
    std::vector<std::uint8_t> buffer(std::max(launch.mtu, 1500));
    while (!reader_stop_) {
      const std::int32_t n = launch.read_fn(launch.read_ctx, buffer.data(), static_cast<std::int32_t>(buffer.size()));
      // A negative read ends the reader and keeps its value for reader_error; start itself goes on
      // waiting for a shutdown or an end.
      if (n < 0) {
        std::lock_guard lock(mutex_);
        reader_error_ = n;
        return;
      }
      if (n == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      packets_read.push(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n));
    }
  });
  // Called on the starting thread before the wait, and only in kReady; kNeverReady never signals
  // that it is ready.
  if (behaviour == Behaviour::kReady && callback != nullptr) callback();
  {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return shutdown_requested_ || ended_with_; });
  }
  reader_stop_ = true;
  reader.join();  // leaves only once a read returns
  calls.push("ended");
  std::string why;
  {
    std::lock_guard lock(mutex_);
    // A shutdown that was taken counts as a clean end even if end was also called, and end with an
    // empty reason is clean too.
    if (!shutdown_requested_ && ended_with_) why = *ended_with_;
  }
  if (!why.empty()) return vorn::err(why);
  return {};
}

void FakeEngine::end(std::string why) {
  {
    std::lock_guard lock(mutex_);
    ended_with_ = std::move(why);
  }
  // Before the wake-up: the next read that returns is the reader's last.
  reader_stop_ = true;
  cv_.notify_all();
}

bool FakeEngine::shutdown(std::uint16_t) {
  {
    std::lock_guard lock(mutex_);
    // Shutdown is refused before any start and while refusals remain; only a refusal after a start
    // uses one up.
    if (!started_ || refusals_left_ > 0) {
      if (started_) --refusals_left_;
      calls.push("shutdown refused");
      return false;
    }
    shutdown_requested_ = true;
  }
  calls.push("shutdown");
  cv_.notify_all();
  return true;
}

std::optional<EngineLaunch> FakeEngine::launched() const {
  std::lock_guard lock(mutex_);
  return launch_;
}

std::int32_t FakeEngine::write(const std::vector<std::uint8_t>& packet) const {
  std::optional<EngineLaunch> l = launched();
  // Returns -1 while nothing has been launched.
  if (!l) return -1;
  return l->write_fn(l->write_ctx, packet.data(), static_cast<std::int32_t>(packet.size()));
}

std::optional<std::int32_t> FakeEngine::reader_error() const {
  std::lock_guard lock(mutex_);
  return reader_error_;
}

}  // namespace vorn::tunnel_provider::testing
