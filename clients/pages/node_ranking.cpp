/*
 * Turns a latency-probe result into the integer a node list sorts by and into the signal bars
 * shown for it; the node overload parses the node's stored result string first.
 */
#include "pages/node_ranking.h"

namespace vorn::ui {

std::int32_t speedKey(const SpeedTestResult& result) {
  switch (result.type) {
    // A success with no latency sorts as 0, ahead of any measured latency.
    case SpeedTestResultType::success: return result.latencyMs.value_or(0);
    case SpeedTestResultType::failed: return kFailedSpeedKey;
    case SpeedTestResultType::unknown: return kUnmeasuredSpeedKey;
  }
  return kUnmeasuredSpeedKey;
}

std::int32_t speedKey(const vorn::VpnNode& node) {
  return speedKey(SpeedTestResult::parse(QString::fromStdString(node.speed_test_result())));
}

SpeedLabel speedLabel(const SpeedTestResult& result) {
  if (result.type == SpeedTestResultType::failed) return {true, 0, QColor::fromRgba(0xFFFF6B6B)};
  if (result.type != SpeedTestResultType::success) return {};
  const int s = result.score;
  // Score 5 gives 3 bars, 8 gives 4, and 9 or more gives 5; colour bands are below 4, 4 to 6, and
  // above 6.
  const int bars = s < 3 ? 1 : s <= 4 ? 2 : s <= 6 ? 3 : s <= 8 ? 4 : 5;
  const QColor colour = s > 6 ? QColor::fromRgba(0xFF08CFBB) : s < 4 ? QColor::fromRgba(0xFFFF6B6B) : QColor::fromRgba(0xFFFFB156);
  return {true, bars, colour};
}

}  // namespace vorn::ui
