// The connection's timers: one optional deadline per kind. The connection only records
// deadlines; its driver sleeps until the earliest one (`next_timeout`) and then calls
// `Connection::handle_timeout`, which runs the expired kinds in the order of `Timer`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ferrule/proto/time.h"

namespace ferrule::proto {

// In the order expired timers are handled.
enum class Timer : uint8_t {
  kLossDetection = 0,  // time-threshold loss or probe timeout
  kIdle = 1,           // idle timeout: the connection is dropped silently
  kClose = 2,          // end of the closing or draining period
  kKeyDiscard = 3,     // drop the previous key phase's and the 0-RTT keys
  kPathValidation = 4, // a path challenge went unanswered
  kKeepAlive = 5,      // send a PING after a quiet interval
  kPacing = 6,         // the pacer allows the next datagram
  kPushNewCid = 7,     // local connection IDs expire
  kMaxAckDelay = 8,    // a delayed ACK is due
};
inline constexpr size_t kTimerCount = 9;

constexpr std::string_view to_string(Timer t) {
  constexpr std::string_view kNames[kTimerCount] = {
      "LossDetection", "Idle", "Close", "KeyDiscard", "PathValidation",
      "KeepAlive", "Pacing", "PushNewCid", "MaxAckDelay"};
  return kNames[static_cast<size_t>(t)];
}

class TimerTable {
 public:
  // Arms (or re-arms) the timer.
  void set(Timer t, Instant at) { data_[index(t)] = at; }
  void stop(Timer t) { data_[index(t)].reset(); }
  std::optional<Instant> get(Timer t) const { return data_[index(t)]; }
  bool is_set(Timer t) const { return data_[index(t)].has_value(); }
  // Armed and due at `now`.
  bool is_expired(Timer t, Instant now) const {
    return data_[index(t)].has_value() && *data_[index(t)] <= now;
  }
  // The earliest armed deadline.
  std::optional<Instant> next_timeout() const {
    std::optional<Instant> best;
    for (const auto& d : data_) {
      if (d && (!best || *d < *best)) best = d;
    }
    return best;
  }
  void stop_all() { data_.fill(std::nullopt); }

 private:
  static constexpr size_t index(Timer t) { return static_cast<size_t>(t); }
  std::array<std::optional<Instant>, kTimerCount> data_{};
};

}  // namespace ferrule::proto
