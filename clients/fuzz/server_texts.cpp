// Texts the UI core takes from servers and the local service: version texts of the update
// lookup, latency-probe results, node addresses and API endpoints. The input is split at
// its first newline into two texts.
#include <cstddef>
#include <cstdint>

#include <QString>

#include "config/ipv4.h"
#include "src/utils/speed_test_result.h"
#include "vorn_vpn_kit/src/utils/app_version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString all = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const qsizetype newline = all.indexOf(QLatin1Char('\n'));
  const QString a = newline < 0 ? all : all.left(newline);
  const QString b = newline < 0 ? QString() : all.mid(newline + 1);
  (void)vorn::ui::AppVersion::isNewerVersion(a, b);
  (void)vorn::ui::AppVersion::isNewerVersion(b, a);
  (void)vorn::ui::AppVersion::buildPart(a);
  (void)vorn::ui::SpeedTestResult::parse(a);
  (void)vorn::ui::parseDottedQuad(a);
  (void)vorn::ui::hostOfEndpoint(b);
  return 0;
}
