#include "support/https_peer.h"

#include <QDeadlineTimer>

namespace vorn::ui::test {

HttpsPeer::HttpsPeer(const QString& certFile, const QString& keyFile) {
  process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process_.start(QStringLiteral(VORN_PYTHON3),
                 {QStringLiteral(VORN_PEER_HTTPS_SCRIPT), QStringLiteral("--cert"), certFile, QStringLiteral("--key"),
                  keyFile});
  const auto line = readLine();
  if (line && line->startsWith(QLatin1String("READY port="))) port_ = line->mid(11).toInt();
}

HttpsPeer::~HttpsPeer() {
  if (process_.state() == QProcess::NotRunning) return;
  process_.write("quit\n");
  process_.closeWriteChannel();
  if (!process_.waitForFinished(3000)) {
    process_.kill();
    process_.waitForFinished(3000);
  }
}

QString HttpsPeer::origin() const {
  return QStringLiteral("https://127.0.0.1:%1").arg(port_);
}

std::optional<QString> HttpsPeer::readLine() {
  QDeadlineTimer deadline(10000);
  while (!process_.canReadLine()) {
    if (deadline.hasExpired() || process_.state() == QProcess::NotRunning) return std::nullopt;
    process_.waitForReadyRead(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1)));
  }
  return QString::fromUtf8(process_.readLine()).trimmed();
}

std::optional<QStringList> HttpsPeer::command(const QString& line) {
  process_.write(line.toUtf8() + '\n');
  QStringList data;
  while (auto got = readLine()) {
    if (*got == QLatin1String("OK")) return data;
    if (got->startsWith(QLatin1String("ERR"))) return std::nullopt;
    data.append(*got);
  }
  return std::nullopt;
}

QStringList HttpsPeer::requests() {
  return command(QStringLiteral("requests")).value_or(QStringList{QStringLiteral("<no answer>")});
}

}  // namespace vorn::ui::test
