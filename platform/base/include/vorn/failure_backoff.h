// The pause of a loop that retries a call which can fail for a while (an accept while the
// process is out of descriptors): `initial` after the first failure, doubled after each
// further failure in a row up to `max`, back to `initial` once the call succeeds. It also
// marks the first failure of each run, so that the loop logs a run once, not every retry.
#pragma once

#include <algorithm>
#include <chrono>

namespace vorn {

class FailureBackoff {
 public:
  using Duration = std::chrono::steady_clock::duration;

  FailureBackoff(Duration initial, Duration max) : initial_(initial), max_(max), next_(initial) {}

  struct Pause {
    Duration wait;
    bool first;  // the first failure since the last success
  };
  Pause failed() {
    const Pause pause{next_, !failing_};
    failing_ = true;
    next_ = std::min(next_ * 2, max_);
    return pause;
  }
  // True when this success ends a run of failures.
  bool succeeded() {
    const bool ended = failing_;
    failing_ = false;
    next_ = initial_;
    return ended;
  }

 private:
  Duration initial_;
  Duration max_;
  Duration next_;
  bool failing_ = false;
};

}  // namespace vorn
