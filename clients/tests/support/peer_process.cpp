#include "support/peer_process.h"

#include <QDeadlineTimer>

namespace vorn::ui::test {

PeerProcess::PeerProcess(const QString& program, const QStringList& arguments) {
  process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process_.start(program, arguments);
  const auto line = readLine();
  if (line && line->startsWith(QLatin1String("READY port="))) port_ = line->mid(11).toInt();
}

PeerProcess::~PeerProcess() {
  if (process_.state() == QProcess::NotRunning) return;
  process_.write("quit\n");
  process_.closeWriteChannel();
  if (!process_.waitForFinished(3000)) {
    process_.kill();
    process_.waitForFinished(3000);
  }
}

std::optional<QString> PeerProcess::readLine() {
  QDeadlineTimer deadline(10000);
  while (!process_.canReadLine()) {
    if (deadline.hasExpired() || process_.state() == QProcess::NotRunning) return std::nullopt;
    process_.waitForReadyRead(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1)));
  }
  return QString::fromUtf8(process_.readLine()).trimmed();
}

std::optional<QStringList> PeerProcess::command(const QString& line) {
  process_.write(line.toUtf8() + '\n');
  QStringList data;
  while (auto got = readLine()) {
    if (*got == QLatin1String("OK")) return data;
    if (got->startsWith(QLatin1String("ERR"))) return std::nullopt;
    data.append(*got);
  }
  return std::nullopt;
}

}  // namespace vorn::ui::test
