#include "vorn_vpn_kit/src/utils/reason.h"

#include <cerrno>
#include <cstring>
#include <string.h>

namespace vorn::ui {

Reason Reason::wrapping(QString key, const QString& prefix, Reason inner) {
  Reason outer(std::move(key), {}, prefix + inner.log);
  outer.cause = std::make_shared<const Reason>(std::move(inner));
  return outer;
}

Reason fileReason(const QString& path, int errorNumber) {
  // The screen's detail is in the user's language (strerror follows the locale); the log's
  // is always glibc's English text, so that a log reads the same whoever sends it.
  const QString detail = QString::fromLocal8Bit(std::strerror(errorNumber));
  const char* english = ::strerrordesc_np(errorNumber);
  const QString log = path + QStringLiteral(": ") + (english != nullptr ? QString::fromUtf8(english) : detail);
  const QVariantMap args{{QStringLiteral("path"), path}, {QStringLiteral("detail"), detail}};
  switch (errorNumber) {
    case ENOENT: return {QStringLiteral("reason_fileMissing"), args, log};
    case EACCES:
    case EPERM: return {QStringLiteral("reason_fileDenied"), args, log};
    case ENOSPC:
    case EDQUOT: return {QStringLiteral("reason_diskFull"), args, log};
    case EROFS: return {QStringLiteral("reason_readOnlyDisk"), args, log};
    default: return {QStringLiteral("reason_fileError"), args, log};
  }
}

Reason unreadableFile(const QString& path, const QString& detail) {
  return {QStringLiteral("reason_fileUnreadable"), {{QStringLiteral("path"), path}},
          path + QStringLiteral(": ") + detail};
}

}  // namespace vorn::ui
