// The latency-probe text the local service puts into each node: "success,<score>,<ms>",
// "failed", or empty when the node was never probed.
#pragma once

#include <QString>
#include <optional>

namespace vorn::ui {

enum class SpeedTestResultType { success, failed, unknown };

struct SpeedTestResult {
  SpeedTestResultType type = SpeedTestResultType::unknown;
  int score = 0;                   // 0 unless success
  std::optional<int> latencyMs;    // success only, and only when the text carries it

  // Numbers are plain decimal integers within int's range ("+7", " 7" and 20-digit
  // scores are not): a text whose score is no such number reads as unknown.
  static SpeedTestResult parse(const QString& text);

  bool operator==(const SpeedTestResult&) const = default;
};

}  // namespace vorn::ui
