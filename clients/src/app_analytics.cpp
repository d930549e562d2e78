/*
 * Keeps one process-wide analytics object and turns each event into an info log line under the
 * ANALYTICS tag. Its parameters are shown in the given order as key: value pairs via
 * QVariant::toString.
 */
#include "src/app_analytics.h"

#include <QStringList>

#include "vorn_vpn_kit/src/utils/logger.h"

namespace vorn::ui {

AppAnalytics& AppAnalytics::instance() {
  static AppAnalytics analytics;
  return analytics;
}

void AppAnalytics::logEvent(const QString& name, const std::optional<Parameters>& parameters) {
  QString shown = QStringLiteral("null");
  if (parameters) {
    QStringList entries;
    for (const auto& [key, value] : *parameters) entries.append(key + QStringLiteral(": ") + value.toString());
    shown = QLatin1Char('{') + entries.join(QStringLiteral(", ")) + QLatin1Char('}');
  }
  Logger::i(QStringLiteral("EVENT: %1, params: %2").arg(name, shown), QStringLiteral("ANALYTICS"));
}

}  // namespace vorn::ui
