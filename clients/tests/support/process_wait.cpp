/*
 * Turns two kinds of child readiness, a socket it listens on or a line it prints, into either
 * success or a sentence for a test's failure message. Both waits loop in the same order: look for
 * the event, then check whether the child ended, then check the deadline, then block briefly on
 * the process.
 */
#include "support/process_wait.h"

#include <QDeadlineTimer>
#include <QFileInfo>

#include "vorn/peers/listening_socket.h"

namespace vorn::ui::test {

namespace {

QString nameOf(const QProcess& process) { return QFileInfo(process.program()).fileName(); }

// Why a child that should still run does not.
QString endOf(const QProcess& process) {
  // Checked first, because a child that never started has no exit status or code worth reporting.
  if (process.error() == QProcess::FailedToStart) {
    return nameOf(process) + QStringLiteral(" did not start: ") + process.errorString();
  }
  if (process.exitStatus() == QProcess::CrashExit) return nameOf(process) + QStringLiteral(" was killed by a signal");
  return nameOf(process) + QStringLiteral(" exited with code ") + QString::number(process.exitCode());
}

// Gives whole or fractional seconds: 60000 ms reads "60 s" and 1500 ms reads "1.5 s".
QString seconds(std::chrono::milliseconds limit) { return QString::number(limit.count() / 1000.0) + QStringLiteral(" s"); }

}  // namespace

Result<void, QString> waitUntilListening(QProcess& process, const QString& path, std::chrono::milliseconds limit) {
  QDeadlineTimer deadline(limit.count());
  while (!peers::unix_socket_listening(path.toStdString())) {
    // The exit is checked before the deadline, so a child that died reports how it ended rather
    // than a timeout.
    if (process.state() == QProcess::NotRunning) return err(endOf(process) + QStringLiteral(" before it listened on ") + path);
    if (deadline.hasExpired()) {
      return err(nameOf(process) + QStringLiteral(" still did not listen on ") + path + QStringLiteral(" after ") +
                 seconds(limit));
    }
    // Doubles as the pause between looks, and notices an exit at once.
    process.waitForFinished(20);
  }
  return {};
}

Result<QString, QString> readLineOf(QProcess& process, std::chrono::milliseconds limit) {
  QDeadlineTimer deadline(limit.count());
  while (!process.canReadLine()) {
    if (process.state() == QProcess::NotRunning) return err(endOf(process) + QStringLiteral(" before it printed a line"));
    if (deadline.hasExpired()) {
      return err(nameOf(process) + QStringLiteral(" printed no line within ") + seconds(limit));
    }
    // Blocks for the rest of the budget, but never for less than 1 ms, so the wait is never given
    // zero or a negative value.
    process.waitForReadyRead(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1)));
  }
  // The trailing newline and any surrounding white space are dropped.
  return QString::fromUtf8(process.readLine()).trimmed();
}

}  // namespace vorn::ui::test
