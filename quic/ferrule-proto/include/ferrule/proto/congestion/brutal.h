// Brutal: a fixed-rate controller for the tunnel links. Its window is the target rate
// times the RTT; it ignores loss, ECN marks and persistent congestion. The target rate
// lives in one process-wide cell that the tunnel client changes from other threads at any
// moment; every Brutal of every connection reads it afresh on each window computation, so
// a new rate applies to all links at once.
#pragma once

#include "ferrule/proto/congestion/controller.h"

#include <atomic>
#include <memory>

namespace ferrule::proto::congestion {

// Target send rate in bytes per second. Writers use any thread; Brutal only loads it.
using RateCell = std::atomic<uint64_t>;

class BrutalConfig final : public ControllerFactory {
 public:
  explicit BrutalConfig(std::shared_ptr<RateCell> rate) : rate_(std::move(rate)) {}
  const std::shared_ptr<RateCell>& rate() const { return rate_; }
  std::unique_ptr<Controller> build(Instant now, uint16_t current_mtu) const override;

 private:
  std::shared_ptr<RateCell> rate_;
};

class Brutal final : public Controller {
 public:
  // Window used while the rate is 0 or no RTT is known yet.
  static constexpr uint64_t kFallbackWindow = 12'000;

  Brutal(std::shared_ptr<RateCell> rate, uint16_t mtu) : mtu_(mtu), rate_(std::move(rate)) {}

  void on_ack(Instant now, Instant sent, uint64_t bytes, bool app_limited,
              const RttEstimator& rtt) override;
  void on_congestion_event(Instant, Instant, bool, bool, uint64_t) override {}
  void on_mtu_update(uint16_t new_mtu) override { mtu_ = new_mtu; }
  uint64_t window() const override { return calc_window(); }
  CongestionMetrics metrics() const override;
  std::unique_ptr<Controller> clone_box() const override;
  uint64_t initial_window() const override { return kFallbackWindow; }

  // rate x RTT, at least two datagrams; evaluated afresh on every call.
  uint64_t calc_window() const;
  std::optional<Duration> rtt() const { return rtt_; }

 private:
  uint64_t window_at(uint64_t rate) const;

  uint64_t mtu_;
  std::shared_ptr<RateCell> rate_;
  std::optional<Duration> rtt_;
};

}  // namespace ferrule::proto::congestion
