/*
 * Counts work items per cycle against an allowance. Measuring cycles time the work and fold the
 * time per item into a smoothed average, from which the allowance for the historic cycles is
 * derived.
 */
#include "work_limiter.h"

#include <algorithm>
#include <chrono>

namespace ferrule::detail {

WorkLimiter::WorkLimiter(proto::Duration desired_cycle_time) : desired_cycle_time_(desired_cycle_time) {}

void WorkLimiter::start_cycle(proto::Instant now) {
  completed_ = 0;
  if (mode_ == Mode::kMeasure) start_time_ = now;
}

bool WorkLimiter::allow_work(proto::Instant now) const {
  // Measuring before any start_cycle has recorded a start always allows work.
  if (mode_ == Mode::kMeasure) return !start_time_ || now - *start_time_ < desired_cycle_time_;
  return completed_ < allowed_;
}

void WorkLimiter::finish_cycle(proto::Instant now) {
  // A cycle with no work leaves the mode, the average and the cycle count unchanged.
  if (completed_ == 0) return;
  if (mode_ == Mode::kMeasure && start_time_) {
    const double elapsed = static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - *start_time_).count());
    const double per_item = elapsed / static_cast<double>(completed_);
    smoothed_time_per_work_item_nanos_ =
        allowed_ == 0 ? per_item : (7 * smoothed_time_per_work_item_nanos_ + per_item) / 8;
    smoothed_time_per_work_item_nanos_ = std::max(smoothed_time_per_work_item_nanos_, 1.0);
    const double desired = static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(desired_cycle_time_).count());
    // A 50 ms cycle at 1125 ns per item allows 50000000 / 1125 = 44444 items; at least 1 is always
    // allowed.
    allowed_ = std::max<uint64_t>(static_cast<uint64_t>(desired / smoothed_time_per_work_item_nanos_), 1);
    start_time_.reset();
  }
  cycle_ = static_cast<uint16_t>(cycle_ + 1);
  // cycle_ wraps at 65536, a multiple of 256, so measuring comes every 256th counted cycle,
  // including across the wrap.
  mode_ = cycle_ % 256 == 0 ? Mode::kMeasure : Mode::kHistoric;
}

}  // namespace ferrule::detail
