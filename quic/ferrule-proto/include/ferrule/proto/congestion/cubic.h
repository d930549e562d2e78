// CUBIC (RFC 8312, C = 0.4, beta = 0.7) in bytes, growing by at most one datagram per
// window of acknowledged data (RFC 9002 §7.3.3), with an undo of a reduction caused by a
// loss that proves spurious. The default controller of every connection.
#pragma once

#include "ferrule/proto/congestion/controller.h"


namespace ferrule::proto::congestion {

class CubicConfig final : public ControllerFactory {
 public:
  explicit CubicConfig(uint64_t initial_window = 12'000) : initial_window_(initial_window) {}
  uint64_t initial_window() const { return initial_window_; }
  std::unique_ptr<Controller> build(Instant now, uint16_t current_mtu) const override;

 private:
  uint64_t initial_window_;
};

class Cubic final : public Controller {
 public:
  struct State {
    double k = 0.0;            // seconds
    double w_max = 0.0;        // bytes
    uint64_t cwnd_inc = 0;     // acknowledged growth not yet applied, bytes
    uint64_t window = 0;       // bytes
    uint64_t ssthresh = UINT64_MAX;
    std::optional<Instant> recovery_start;
  };

  Cubic(uint64_t initial_window, uint16_t mtu);
  // Resumes from a known state, e.g. one read from another controller.
  Cubic(uint64_t initial_window, uint16_t mtu, const State& state)
      : mtu_(mtu), initial_window_(initial_window), state_(state) {}

  void on_ack(Instant now, Instant sent, uint64_t bytes, bool app_limited,
              const RttEstimator& rtt) override;
  void on_congestion_event(Instant now, Instant sent, bool is_persistent_congestion, bool is_ecn,
                           uint64_t lost_bytes) override;
  void on_spurious_congestion_event() override;
  void on_mtu_update(uint16_t new_mtu) override;
  uint64_t window() const override { return state_.window; }
  CongestionMetrics metrics() const override;
  std::unique_ptr<Controller> clone_box() const override;
  uint64_t initial_window() const override { return initial_window_; }

  const State& state() const { return state_; }

 private:
  uint64_t mtu_;
  uint64_t initial_window_;
  State state_;
  std::optional<State> prev_state_;
};

}  // namespace ferrule::proto::congestion
