// Bounds the time one endpoint-driver poll spends receiving. Most cycles only count items
// against an allowance; every 256th cycle measures how long items take and derives the
// allowance from the desired cycle time, so the clock is read rarely.
#pragma once

#include <cstdint>
#include <optional>

#include "ferrule/proto/time.h"

namespace ferrule::detail {

class WorkLimiter {
 public:
  explicit WorkLimiter(proto::Duration desired_cycle_time);

  void start_cycle(proto::Instant now);
  // Whether another item may be done in this cycle (`now` is read only when measuring).
  bool allow_work(proto::Instant now) const;
  void record_work(uint64_t items) { completed_ += items; }
  void finish_cycle(proto::Instant now);

  bool measuring() const { return mode_ == Mode::kMeasure; }
  uint64_t allowed() const { return allowed_; }

 private:
  enum class Mode { kMeasure, kHistoric };

  proto::Duration desired_cycle_time_;
  Mode mode_ = Mode::kMeasure;
  uint16_t cycle_ = 0;
  std::optional<proto::Instant> start_time_;
  uint64_t completed_ = 0;
  uint64_t allowed_ = 0;
  double smoothed_time_per_work_item_nanos_ = 0;
};

}  // namespace ferrule::detail
