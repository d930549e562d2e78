#include "vorn_vpn_kit/src/utils/app_paths.h"

#include <QStandardPaths>

namespace vorn::ui {

QString AppPaths::supportDirectory() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/vornvpn");
}

QString AppPaths::settingsDirectory(const QString& support) {
  return support + QStringLiteral("/VornVPN");
}

QString AppPaths::nodeFile(const QString& support) {
  return settingsDirectory(support) + QStringLiteral("/currentNodeWithReason.bin");
}

}  // namespace vorn::ui
