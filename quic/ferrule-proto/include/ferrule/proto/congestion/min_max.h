// Kathleen Nichols' windowed max filter, as BBR uses it: the best of three samples over a
// window of rounds, kept up to date in constant time.
#pragma once

#include <array>
#include <cstdint>

namespace ferrule::proto::congestion {

class MinMax {
 public:
  struct Sample {
    uint64_t time = 0;   // round number
    uint64_t value = 0;
    bool operator==(const Sample&) const = default;
  };

  explicit MinMax(uint64_t window = 10) : window_(window) {}

  uint64_t get() const { return samples_[0].value; }
  void update_max(uint64_t round, uint64_t value);
  void reset() { samples_ = {}; }
  const std::array<Sample, 3>& samples() const { return samples_; }

 private:
  void subwin_update(Sample sample);

  uint64_t window_;
  std::array<Sample, 3> samples_{};
};

}  // namespace ferrule::proto::congestion
