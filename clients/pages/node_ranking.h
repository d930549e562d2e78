// How the locations list ranks and labels a node by its latency-probe result: the speed key
// it sorts by, and the signal bars (count and colour by score) or the dash it shows.
#pragma once

#include <QColor>
#include <cstdint>

#include "src/utils/speed_test_result.h"
#include "vorn/proto/VornAPI.pb.h"

namespace vorn::ui {

// Measured nodes by latency (a score without latency counts 0), then failed ones, then the
// unmeasured.
inline constexpr std::int32_t kFailedSpeedKey = 0x7FFFFFFE;
inline constexpr std::int32_t kUnmeasuredSpeedKey = 0x7FFFFFFF;
std::int32_t speedKey(const SpeedTestResult& result);
std::int32_t speedKey(const vorn::VpnNode& node);

struct SpeedLabel {
  bool measured = false;  // false: the dash
  int bars = 0;           // 0 to 5 lit bars
  QColor colour;          // of the lit bars
};

SpeedLabel speedLabel(const SpeedTestResult& result);

}  // namespace vorn::ui
