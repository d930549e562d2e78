/*
 * Builds the UI's paths from Qt's generic data location and the shared user cache directory; only
 * cacheDirectory touches the disk and can fail.
 */
#include "vorn_vpn_kit/src/utils/app_paths.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include "vorn/user_dirs.h"
#include "vorn_vpn_kit/src/utils/private_files.h"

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

Result<QString, Reason> AppPaths::cacheDirectory() {
  // The native path is decoded with the file-system encoding and cleaned, so redundant separators
  // and "." or ".." segments are collapsed before the directory is made.
  const QString dir = QDir::cleanPath(QFile::decodeName(vorn::user_cache_dir().c_str()));
  if (auto made = makePrivateDirectory(dir); !made) return err(made.error());
  return dir;
}

}  // namespace vorn::ui
