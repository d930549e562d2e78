// Files from the chat go to the desktop's opener, which picks a program by the file's type:
// handing it a program, a script or a desktop entry would run it. So only types whose
// handlers view or play content are let through, judged by the content and by the name
// (the opener may go by either), and nothing with an execute bit.
#include <QFileInfo>
#include <QMimeDatabase>
#include <QProcess>
#include <QStandardPaths>

#include "services/native_platform_bridge.h"

namespace vorn::ui {
namespace {

const QString kOctetStream = QStringLiteral("application/octet-stream");
const QString kZip = QStringLiteral("application/zip");

// Office documents are zip containers; by content they read as plain zip files.
bool isOfficeDocument(const QString& type) {
  static const QStringList types{
      QStringLiteral("application/msword"),
      QStringLiteral("application/vnd.ms-excel"),
      QStringLiteral("application/vnd.ms-powerpoint"),
      QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.document"),
      QStringLiteral("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"),
      QStringLiteral("application/vnd.openxmlformats-officedocument.presentationml.presentation"),
      QStringLiteral("application/vnd.oasis.opendocument.text"),
      QStringLiteral("application/vnd.oasis.opendocument.spreadsheet"),
      QStringLiteral("application/vnd.oasis.opendocument.presentation"),
      QStringLiteral("application/rtf"),
  };
  return types.contains(type);
}

bool isViewable(const QString& type) {
  // SVG is left out: it can carry scripts, and its usual handler is a browser.
  if (type == QLatin1String("image/svg+xml")) return false;
  return type.startsWith(QLatin1String("image/")) || type.startsWith(QLatin1String("video/")) ||
         type.startsWith(QLatin1String("audio/")) || type == QLatin1String("application/pdf") ||
         type == QLatin1String("text/plain") || isOfficeDocument(type);
}

Result<void, Reason> launchOpener(const QString& absolutePath) {
  const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
  if (opener.isEmpty()) {
    return err(Reason(QStringLiteral("reason_noOpener"), {}, QStringLiteral("xdg-open: command not found")));
  }
  // Detached: some handlers keep the opener running as long as they show the file.
  if (!QProcess::startDetached(opener, {absolutePath})) {
    return err(Reason(QStringLiteral("reason_openerFailed"), {}, QStringLiteral("xdg-open 启动失败")));
  }
  return {};
}

Reason unsupported(const QString& type) {
  return {QStringLiteral("reason_unsupportedType"), {{QStringLiteral("type"), type}},
          QStringLiteral("不支持打开此类文件: ") + type};
}

Result<QFileInfo, Reason> regularFile(const QString& path) {
  QFileInfo info(path);
  if (!info.exists() || !info.isFile()) {
    return err(Reason(QStringLiteral("reason_fileMissing"), {{QStringLiteral("path"), path}},
                      QStringLiteral("文件不存在: ") + path));
  }
  if (info.permissions() & (QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther | QFile::ExeUser)) {
    return err(Reason(QStringLiteral("reason_executable"), {{QStringLiteral("name"), info.fileName()}},
                      QStringLiteral("拒绝打开可执行文件: ") + info.fileName()));
  }
  return info;
}

}  // namespace

Result<void, Reason> NativePlatformBridge::checkOpenable(const QString& path) {
  auto file = regularFile(path);
  if (!file) return err(file.error());
  QMimeDatabase types;
  const QString byContent = types.mimeTypeForFile(file->absoluteFilePath(), QMimeDatabase::MatchContent).name();
  const QString byName = types.mimeTypeForFile(file->absoluteFilePath(), QMimeDatabase::MatchExtension).name();
  const bool office = byContent == kZip && isOfficeDocument(byName);
  if (!office && !isViewable(byContent)) return err(unsupported(byContent));
  if (byName != kOctetStream && !isViewable(byName)) return err(unsupported(byName));
  return {};
}

Result<OpenFileResult, Reason> NativePlatformBridge::openFile(const QString& path) {
  if (auto openable = checkOpenable(path); !openable) return err(openable.error());
  auto launched = launchOpener(QFileInfo(path).absoluteFilePath());
  if (!launched) return err(launched.error());
  return OpenFileResult{};
}

Result<OpenFileResult, Reason> NativePlatformBridge::openVerifiedInstaller(const QString& path) {
  auto file = regularFile(path);
  if (!file) return err(file.error());
  const QString type =
      QMimeDatabase().mimeTypeForFile(file->absoluteFilePath(), QMimeDatabase::MatchContent).name();
  if (type != QLatin1String("application/vnd.debian.binary-package")) {
    return err(Reason(QStringLiteral("reason_notAPackage"), {{QStringLiteral("type"), type}},
                      QStringLiteral("不支持打开此类文件: ") + type));
  }
  auto launched = launchOpener(file->absoluteFilePath());
  if (!launched) return err(launched.error());
  return OpenFileResult{};
}

}  // namespace vorn::ui
