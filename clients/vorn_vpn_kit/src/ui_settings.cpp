/*
 * Builds the API endpoints from the host: baseDomain appends the port, and baseUrl omits it.
 */
#include "vorn_vpn_kit/src/ui_settings.h"

namespace vorn::ui {

UiSettings UiSettings::builtIn() {
  return UiSettings{QStringLiteral(VORNVPN_API_HOST), 443};
}

QString UiSettings::baseDomain() const {
  return apiHost + QLatin1Char(':') + QString::number(apiPort);
}

QString UiSettings::baseUrl() const {
  return QStringLiteral("https://") + apiHost;
}

}  // namespace vorn::ui
