#include "ipc/line_quota.h"

#include <gtest/gtest.h>

namespace vorn::api {
namespace {

using namespace std::chrono_literals;

// Lines over the quota of a window are left out; the first line of a later window says how
// many were, and the one after it says nothing more.
TEST(LineQuota, LinesOverTheQuotaAreCountedAndNamedByTheNextOneWritten) {
  LineQuota quota(2, 60s);
  const auto t0 = LineQuota::Clock::time_point{} + 1h;
  EXPECT_EQ(quota.take(t0), "");
  EXPECT_EQ(quota.take(t0 + 1s), "");
  EXPECT_EQ(quota.take(t0 + 2s), std::nullopt);
  EXPECT_EQ(quota.take(t0 + 59s), std::nullopt);
  EXPECT_EQ(quota.take(t0 + 60s), " (2 similar lines of this connection left out)");
  EXPECT_EQ(quota.take(t0 + 61s), "");
  EXPECT_EQ(quota.take(t0 + 62s), std::nullopt);
}

}  // namespace
}  // namespace vorn::api
