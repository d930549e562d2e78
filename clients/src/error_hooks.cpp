#include "src/error_hooks.h"

#include <QtGlobal>
#include <atomic>

#include "vorn_vpn_kit/src/utils/logger.h"

namespace vorn::ui {
namespace {

std::atomic<QtMessageHandler> previous{nullptr};
std::atomic<bool> active{false};
// A message raised while one is being logged goes where messages went before, so the
// logger can never feed itself.
thread_local bool inside = false;

void toolkitHook(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const QtMessageHandler before = previous.load();
  if (type == QtDebugMsg || type == QtInfoMsg || inside || !active.load()) {
    if (before) before(type, context, message);
    return;
  }
  inside = true;
  QString where;
  if (context.file) {
    where = QStringLiteral("\n    at %1:%2").arg(QString::fromUtf8(context.file)).arg(context.line);
    if (context.function) where += QStringLiteral(" (%1)").arg(QString::fromUtf8(context.function));
  }
  Logger::e(QStringLiteral("Qt Quick: ") + message + where);
  inside = false;
  // A fatal message still ends the process the way Qt ends it.
  if (type == QtFatalMsg && before) before(type, context, message);
}

}  // namespace

void ErrorHooks::install() {
  if (active.exchange(true)) return;
  previous.store(qInstallMessageHandler(toolkitHook));
}

void ErrorHooks::uninstall() {
  if (!active.exchange(false)) return;
  qInstallMessageHandler(previous.exchange(nullptr));
}

bool ErrorHooks::installed() { return active.load(); }

void ErrorHooks::reportUncaught(const QString& error, const QString& where) {
  Logger::e(QStringLiteral("Uncaught Platform Error: ") + error + QStringLiteral("\n    at ") + where);
}

}  // namespace vorn::ui
