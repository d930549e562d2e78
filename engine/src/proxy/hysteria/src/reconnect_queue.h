// The request side of a reconnect loop (the node pool's and the API link's): requests come
// one byte at a time from any thread (0 plain, 1 with the backoff reset); the loop takes them
// in batches, so that requests piled up while it worked cause one reconnect, not one each.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "brimlet/proxy/hysteria/client_state.h"
#include "vorn/async/time.h"
#include "vorn/async/unbounded_channel.h"

namespace brimlet::hysteria {

using ReconnectReceiver = vorn::async::UnboundedReceiver<ReconnectRequest>;

// After the n-th failure in a row, min(2 << min(n, 5), 10) units: 4, 8, 10, 10, ...
std::uint32_t backoff_units(std::uint32_t failures);

struct ReconnectBatch {
  bool reset = false;  // at least one request asked for the backoff reset
};

// Waits for the next request and takes every further one already queued. Nothing once the
// queue is closed (every sender gone).
asio::awaitable<std::optional<ReconnectBatch>> next_batch(ReconnectReceiver& rx);

// Takes every request queued now without waiting; whether one asked for the reset.
bool drain_queued(ReconnectReceiver& rx);

// The backoff wait: until `deadline`, taking requests meanwhile. A batch with a reset ends it
// at once (true); plain ones are spent and the wait goes on. False when the deadline came
// (or the queue closed).
asio::awaitable<bool> wait_backoff(ReconnectReceiver& rx, vorn::async::Clock::time_point deadline);

// The request side and the failure count of one reconnect loop. `tag` starts its log lines
// ("[Hysteria]", "[API]"); `unit` is the backoff's unit (a second in the field).
class ReconnectSchedule {
 public:
  ReconnectSchedule(ReconnectReceiver rx, std::string tag, vorn::async::Clock::duration unit)
      : rx_(std::move(rx)), tag_(std::move(tag)), unit_(unit) {}

  // Waits for the next batch of requests (a reset among them clears the failures); false once
  // the queue is closed, which ends the loop.
  asio::awaitable<bool> next_request();
  // Before an attempt: the backoff of the failures so far, ended at once by a reset.
  asio::awaitable<void> back_off();
  // One more failure; the delay the next attempt will wait.
  vorn::async::Clock::duration failed();
  void succeeded() { failures_ = 0; }

  ReconnectReceiver& receiver() { return rx_; }

 private:
  ReconnectReceiver rx_;
  std::string tag_;
  vorn::async::Clock::duration unit_;
  std::uint32_t failures_ = 0;
};

}  // namespace brimlet::hysteria
