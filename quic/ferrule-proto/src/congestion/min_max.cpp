#include "ferrule/proto/congestion/min_max.h"

namespace ferrule::proto::congestion {

namespace {
uint64_t elapsed(uint64_t later, uint64_t earlier) { return later > earlier ? later - earlier : 0; }
}  // namespace

void MinMax::update_max(uint64_t round, uint64_t value) {
  Sample sample{round, value};
  if (samples_[0].value == 0 || value >= samples_[0].value ||
      elapsed(round, samples_[2].time) > window_) {
    samples_.fill(sample);
    return;
  }
  if (value >= samples_[1].value) {
    samples_[2] = sample;
    samples_[1] = sample;
  } else if (value >= samples_[2].value) {
    samples_[2] = sample;
  }
  subwin_update(sample);
}

void MinMax::subwin_update(Sample sample) {
  uint64_t dt = elapsed(sample.time, samples_[0].time);
  if (dt > window_) {
    // The best sample left the window: promote the others, twice if the new best is
    // still too old.
    samples_[0] = samples_[1];
    samples_[1] = samples_[2];
    samples_[2] = sample;
    if (elapsed(sample.time, samples_[0].time) > window_) {
      samples_[0] = samples_[1];
      samples_[1] = samples_[2];
      samples_[2] = sample;
    }
  } else if (samples_[1].value == samples_[0].value && dt > window_ / 4) {
    // A quarter window passed without a better sample: take a fresh second-best.
    samples_[2] = sample;
    samples_[1] = sample;
  } else if (samples_[2].value == samples_[1].value && dt > window_ / 2) {
    samples_[2] = sample;
  }
}

}  // namespace ferrule::proto::congestion
