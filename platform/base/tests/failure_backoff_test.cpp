#include "vorn/failure_backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorn {
namespace {

using namespace std::chrono_literals;

// Each step: true for a failure (with the pause and first mark expected), false for a success
// (with whether it ended a run of failures).
TEST(FailureBackoff, DoublesUpToTheMaximumAndStartsOverAfterASuccess) {
  struct Step {
    bool failure;
    std::chrono::milliseconds wait;
    bool flag;  // failure: the first of its run; success: it ended a run
  };
  const std::vector<Step> steps = {
      {false, 0ms, false},  {true, 10ms, true},  {true, 20ms, false}, {true, 40ms, false},
      {true, 50ms, false},  {true, 50ms, false}, {false, 0ms, true},  {false, 0ms, false},
      {true, 10ms, true},   {false, 0ms, true},
  };
  FailureBackoff backoff(10ms, 50ms);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    if (steps[i].failure) {
      const auto pause = backoff.failed();
      EXPECT_EQ(pause.wait, steps[i].wait);
      EXPECT_EQ(pause.first, steps[i].flag);
    } else {
      EXPECT_EQ(backoff.succeeded(), steps[i].flag);
    }
  }
}

}  // namespace
}  // namespace vorn
