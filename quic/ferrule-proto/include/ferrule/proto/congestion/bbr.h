// BBR version 1 (draft-cardwell-iccrg-bbr-congestion-control-00): a model-based
// controller that estimates the bottleneck bandwidth and the minimum RTT and paces around
// their product. The controller of the links to the API server (initial window 240,000).
#pragma once

#include "ferrule/proto/congestion/bandwidth_estimation.h"
#include "ferrule/proto/congestion/controller.h"
#include "ferrule/proto/congestion/min_max.h"
#include "ferrule/proto/random.h"

#include <memory>

namespace ferrule::proto::congestion {

class BbrConfig final : public ControllerFactory {
 public:
  // Bbr draws randomness only to pick its first gain-cycle phase. Without a generator,
  // every built controller gets its own, seeded from the system generator. A given
  // generator is shared by every controller built here and by their clones, which call
  // it under their connection's lock: give one only where a single thread builds and
  // drives the connections (tests).
  explicit BbrConfig(uint64_t initial_window, std::shared_ptr<Rng> rng = nullptr)
      : initial_window_(initial_window), rng_(std::move(rng)) {}
  uint64_t initial_window() const { return initial_window_; }
  std::unique_ptr<Controller> build(Instant now, uint16_t current_mtu) const override;

 private:
  uint64_t initial_window_;
  std::shared_ptr<Rng> rng_;
};

class Bbr final : public Controller {
 public:
  enum class Mode { kStartup, kDrain, kProbeBw, kProbeRtt };
  enum class RecoveryState { kNotInRecovery, kConservation, kGrowth };

  static constexpr float kHighGain = 2.885f;
  static constexpr float kDrainGain = 1.0f / 2.885f;
  static constexpr float kHighCwndGain = 2.885f;
  static constexpr float kProbeBwCwndGain = 2.0f;
  static constexpr float kPacingGainCycle[8] = {1.25f, 0.75f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};

  // A null generator means one of its own, seeded from the system generator.
  Bbr(uint64_t initial_window, uint16_t mtu, std::shared_ptr<Rng> rng);

  void on_sent(Instant now, uint64_t bytes, uint64_t last_packet_number) override;
  void on_ack(Instant now, Instant sent, uint64_t bytes, bool app_limited,
              const RttEstimator& rtt) override;
  void on_end_acks(Instant now, uint64_t in_flight, bool app_limited,
                   std::optional<uint64_t> largest_packet_number) override;
  void on_congestion_event(Instant now, Instant sent, bool is_persistent_congestion, bool is_ecn,
                           uint64_t lost_bytes) override;
  void on_mtu_update(uint16_t new_mtu) override;
  uint64_t window() const override;
  CongestionMetrics metrics() const override;
  std::unique_ptr<Controller> clone_box() const override;
  uint64_t initial_window() const override { return config_initial_window_; }

  Mode mode() const { return mode_; }
  RecoveryState recovery_state() const { return recovery_state_; }
  float pacing_gain() const { return pacing_gain_; }
  float cwnd_gain() const { return cwnd_gain_; }
  uint64_t min_window() const { return min_cwnd_; }
  uint64_t pacing_rate() const { return pacing_rate_; }  // bytes per second
  Duration min_rtt() const { return min_rtt_; }
  uint64_t bandwidth_estimate() const { return max_bandwidth_.get_estimate(); }
  bool is_at_full_bandwidth() const { return is_at_full_bandwidth_; }
  uint64_t round_count() const { return round_count_; }
  uint8_t cycle_offset() const { return cycle_offset_; }
  // gain x bandwidth estimate x min RTT; the initial window before any bandwidth sample,
  // else at least the minimum window.
  uint64_t target_window(float gain) const;

 private:
  bool in_recovery() const { return recovery_state_ != RecoveryState::kNotInRecovery; }
  bool is_min_rtt_expired(Instant now, bool app_limited) const;
  uint64_t probe_rtt_window() const { return target_window(0.75f); }
  uint64_t update_ack_aggregation(uint64_t newly_acked, Instant now);
  void update_recovery_state(bool is_round_start);
  void update_gain_cycle_phase(Instant now, uint64_t in_flight);
  void check_if_full_bandwidth_reached(bool app_limited);
  void maybe_exit_startup_or_drain(Instant now, uint64_t in_flight);
  void maybe_enter_or_exit_probe_rtt(Instant now, bool is_round_start, uint64_t in_flight,
                                     bool app_limited);
  void enter_startup();
  void enter_probe_bw(Instant now);
  void calculate_pacing_rate();
  void calculate_window(uint64_t bytes_acked, uint64_t excess_acked);
  void calculate_recovery_window(uint64_t bytes_acked, uint64_t bytes_lost, uint64_t in_flight);

  uint64_t config_initial_window_;
  uint64_t mtu_;
  std::shared_ptr<Rng> rng_;

  Mode mode_ = Mode::kStartup;
  RecoveryState recovery_state_ = RecoveryState::kNotInRecovery;
  float pacing_gain_ = kHighGain;
  float cwnd_gain_ = kHighCwndGain;

  uint64_t cwnd_;
  uint64_t init_cwnd_;
  uint64_t min_cwnd_;
  uint64_t recovery_window_ = 0;
  uint64_t pacing_rate_ = 0;

  Duration min_rtt_{0};
  std::optional<Instant> probe_rtt_last_started_at_;
  std::optional<Instant> exit_probe_rtt_at_;
  std::optional<Instant> last_cycle_start_;
  uint8_t cycle_offset_ = 0;

  uint64_t max_sent_packet_number_ = 0;
  uint64_t max_acked_packet_number_ = 0;
  uint64_t current_round_trip_end_packet_number_ = 0;
  uint64_t round_count_ = 0;
  uint64_t end_recovery_at_packet_number_ = 0;

  bool is_at_full_bandwidth_ = false;
  uint64_t bw_at_last_round_ = 0;
  uint64_t rounds_without_bw_gain_ = 0;

  uint64_t acked_bytes_ = 0;
  uint64_t prev_in_flight_count_ = 0;
  uint64_t lost_bytes_ = 0;

  MinMax max_ack_height_{10};
  std::optional<Instant> aggregation_epoch_start_;
  uint64_t aggregation_epoch_bytes_ = 0;

  BandwidthEstimation max_bandwidth_;
};

}  // namespace ferrule::proto::congestion
