// Files from the chat go to the desktop's opener, which picks a program by the file's type:
// handing it a program, a script or a desktop entry would run it. So only types whose
// handlers view or play content are let through, judged by the content and by the name
// (the opener may go by either), and nothing with an execute bit.
#include <QCoreApplication>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>
#include <memory>

#include "services/native_platform_bridge.h"
#include "vorn_vpn_kit/src/utils/logger.h"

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

// What xdg-open's exit status says (its manual: 3 "a required tool could not be found", which
// is also what it answers when no program handles the type; 4 "the action failed").
Reason openerStatusReason(const QProcess& process, const QString& target, const QString& said) {
  const QString log = QStringLiteral("xdg-open 打开失败: %1 (退出码 %2)%3")
                          .arg(target)
                          .arg(process.exitCode())
                          .arg(said.isEmpty() ? QString() : QStringLiteral(": ") + said);
  if (process.exitStatus() != QProcess::NormalExit || process.exitCode() == 4) {
    return {QStringLiteral("reason_openerActionFailed"), {}, log};
  }
  if (process.exitCode() == 3) return {QStringLiteral("reason_openerNoProgram"), {}, log};
  return {QStringLiteral("reason_openerStatus"), {{QStringLiteral("status"), QString::number(process.exitCode())}}, log};
}

// The opener's last words, for the log: enough to name the program or type it gave up on.
constexpr qsizetype kOpenerWordsLimit = 4096;

Result<void, Reason> launchOpener(const QString& target, QObject* context, NativePlatformBridge::OpenerFailed failed) {
  const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
  if (opener.isEmpty()) {
    return err(Reason(QStringLiteral("reason_noOpener"), {}, QStringLiteral("xdg-open: command not found")));
  }
  // Not owned by the screen that asked: a handler may keep the opener running as long as it
  // shows the file, and closing a page must not take the viewer with it. Its status is read
  // when it ends, whenever that is, so that an opener that finds no program is heard of.
  auto* process = new QProcess(QCoreApplication::instance());
  process->setProgram(opener);
  process->setArguments({target});
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardOutputFile(QProcess::nullDevice());
  auto words = std::make_shared<QByteArray>();
  const QPointer<QObject> asker(context);
  const bool bound = context != nullptr;
  auto report = [asker, bound, failed](const Reason& why) {
    Logger::w(why.log, QStringLiteral("UI"));
    if (failed && (!bound || asker)) failed(why);
  };
  QObject::connect(process, &QProcess::readyReadStandardError, process, [process, words] {
    words->append(process->readAllStandardError());
    if (words->size() > kOpenerWordsLimit) words->remove(0, words->size() - kOpenerWordsLimit);
  });
  QObject::connect(process, &QProcess::finished, process, [process, words, target, report] {
    process->deleteLater();
    if (process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0) return;
    words->append(process->readAllStandardError());
    report(openerStatusReason(*process, target, QString::fromLocal8Bit(*words).trimmed().right(kOpenerWordsLimit)));
  });
  QObject::connect(process, &QProcess::errorOccurred, process, [process, report](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    process->deleteLater();
    report(Reason(QStringLiteral("reason_openerFailed"), {},
                  QStringLiteral("xdg-open 启动失败: ") + process->errorString()));
  });
  process->start();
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

Result<OpenFileResult, Reason> NativePlatformBridge::openFile(const QString& path, QObject* context,
                                                              OpenerFailed failed) {
  if (auto openable = checkOpenable(path); !openable) return err(openable.error());
  auto launched = launchOpener(QFileInfo(path).absoluteFilePath(), context, std::move(failed));
  if (!launched) return err(launched.error());
  return OpenFileResult{};
}

Result<OpenFileResult, Reason> NativePlatformBridge::openVerifiedInstaller(const QString& path, QObject* context,
                                                                           OpenerFailed failed) {
  auto file = regularFile(path);
  if (!file) return err(file.error());
  const QString type =
      QMimeDatabase().mimeTypeForFile(file->absoluteFilePath(), QMimeDatabase::MatchContent).name();
  if (type != QLatin1String("application/vnd.debian.binary-package")) {
    return err(Reason(QStringLiteral("reason_notAPackage"), {{QStringLiteral("type"), type}},
                      QStringLiteral("不支持打开此类文件: ") + type));
  }
  auto launched = launchOpener(file->absoluteFilePath(), context, std::move(failed));
  if (!launched) return err(launched.error());
  return OpenFileResult{};
}

Result<void, Reason> NativePlatformBridge::openUrl(const QUrl& url, QObject* context, OpenerFailed failed) {
  // Web addresses only: anything else would reach the opener as a file or a scheme handler.
  if (!url.isValid() || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))) {
    return err(Reason(QStringLiteral("reason_notWebAddress"), {{QStringLiteral("url"), url.toString()}},
                      QStringLiteral("不是网页地址: ") + url.toString()));
  }
  return launchOpener(url.toString(QUrl::FullyEncoded), context, std::move(failed));
}

}  // namespace vorn::ui
