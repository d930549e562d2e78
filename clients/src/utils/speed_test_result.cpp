/*
 * Turns probe text into a typed result, anything unrecognised reading as unknown.
 */
#include "src/utils/speed_test_result.h"

#include <QStringList>

#include "vorn_vpn_kit/src/utils/decimal.h"

namespace vorn::ui {

SpeedTestResult SpeedTestResult::parse(const QString& text) {
  const QLatin1String prefix("success,");
  if (text.startsWith(prefix)) {
    const QStringList pieces = text.mid(prefix.size()).split(QLatin1Char(','));
    // split yields at least one piece, so first() exists even for "success,". "success,85,120"
    // gives score 85 and latency 120; "success,85,x" gives score 85 without latency.
    if (const auto score = parseDecimal<int>(pieces.first())) {
      SpeedTestResult result{SpeedTestResultType::success, *score, std::nullopt};
      if (pieces.size() > 1) result.latencyMs = parseDecimal<int>(pieces[1]);
      return result;
    }
  }
  if (text == QLatin1String("failed")) return {SpeedTestResultType::failed, 0, std::nullopt};
  return {};
}

}  // namespace vorn::ui
