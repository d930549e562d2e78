#include "ferrule/proto/black_hole_detector.h"

#include <algorithm>

namespace ferrule::proto {

BlackHoleDetector::BlackHoleDetector(uint16_t min_mtu) : acked_mtu_(min_mtu), min_mtu_(min_mtu) {
  suspicious_.reserve(kSuspiciousBursts);
}

void BlackHoleDetector::on_probe_acked(uint64_t packet_number, uint16_t size) {
  // A probe of this size got through: nothing lost before it speaks against the path.
  suspicious_.clear();
  acked_mtu_ = size;
  largest_post_loss_packet_ = packet_number;
}

void BlackHoleDetector::on_non_probe_acked(uint64_t packet_number, uint16_t size) {
  if (size <= acked_mtu_) return;
  acked_mtu_ = size;
  largest_post_loss_packet_ = packet_number;
  std::erase_if(suspicious_, [size](uint16_t smallest) { return smallest <= size; });
}

void BlackHoleDetector::on_non_probe_lost(uint64_t packet_number, uint16_t size) {
  if (current_burst_ && current_burst_->latest_non_probe + 1 != packet_number) {
    finish_loss_burst();
  }
  if (current_burst_) {
    current_burst_->latest_non_probe = packet_number;
    current_burst_->smallest_packet_size = std::min(current_burst_->smallest_packet_size, size);
  } else {
    current_burst_ = LossBurst{packet_number, size};
  }
}

void BlackHoleDetector::finish_loss_burst() {
  if (!current_burst_) return;
  const LossBurst burst = *current_burst_;
  current_burst_.reset();

  // Small packets were lost too, or a packet this size got through after the loss: plain
  // congestion, not a black hole.
  if (burst.smallest_packet_size <= min_mtu_) return;
  if (burst.latest_non_probe < largest_post_loss_packet_ &&
      burst.smallest_packet_size <= acked_mtu_) {
    return;
  }

  if (burst.latest_non_probe > largest_post_loss_packet_) acked_mtu_ = min_mtu_;

  if (suspicious_.size() < kSuspiciousBursts) {
    suspicious_.push_back(burst.smallest_packet_size);
    return;
  }
  // Keep the four most suspicious: replace the smallest (the first one on ties).
  auto least = std::min_element(suspicious_.begin(), suspicious_.end());
  if (*least < burst.smallest_packet_size) *least = burst.smallest_packet_size;
}

bool BlackHoleDetector::black_hole_detected() {
  finish_loss_burst();
  if (suspicious_.size() < kSuspiciousBursts) return false;
  suspicious_.clear();
  return true;
}

}  // namespace ferrule::proto
