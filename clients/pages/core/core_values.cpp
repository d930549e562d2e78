/*
 * Turns a VPN status into the kit's text and writes analytics events to the log at info level with
 * the ANALYTICS tag.
 */
#include "pages/core/ui_log.h"
#include "pages/core/vpn_control.h"

namespace vorn::ui {

QString toString(VpnStatus status) { return VornVpnKit::statusText(status); }

void logEvent(UiLog& log, const QString& name, const EventParameters& parameters) {
  QStringList entries;
  // For example, [("node","JP"),("mode","fast")] gives "node: JP, mode: fast"; an empty list gives
  // "params: {}", not "null".
  for (const auto& [key, value] : parameters) entries.append(key + QStringLiteral(": ") + value);
  log.i(QStringLiteral("EVENT: %1, params: {%2}").arg(name, entries.join(QStringLiteral(", "))),
        QStringLiteral("ANALYTICS"));
}

void logEvent(UiLog& log, const QString& name) {
  log.i(QStringLiteral("EVENT: %1, params: null").arg(name), QStringLiteral("ANALYTICS"));
}

}  // namespace vorn::ui
