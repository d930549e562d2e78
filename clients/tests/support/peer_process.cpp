/*
 * Runs a peer script as a child process. The constructor reads its first line, which must be
 * "READY port=N", and records either the port or a start error. command writes one line, then
 * gathers answer lines until "OK" or a line starting with "ERR".
 */
#include "support/peer_process.h"

#include "support/process_wait.h"

namespace vorn::ui::test {

PeerProcess::PeerProcess(const QString& program, const QStringList& arguments) {
  process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process_.start(program, arguments);
  const auto line = readLineOf(process_);
  if (!line) {
    start_error_ = line.error();
  } else if (line->startsWith(QLatin1String("READY port="))) {
    // 11 is the length of "READY port=", so "READY port=4433" gives 4433.
    port_ = line->mid(11).toInt();
  } else {
    start_error_ = QStringLiteral("printed \"") + *line + QStringLiteral("\" instead of READY");
  }
}

PeerProcess::~PeerProcess() {
  if (process_.state() == QProcess::NotRunning) return;
  // Asks the script to quit and kills it if it has not finished within 3 s.
  process_.write("quit\n");
  process_.closeWriteChannel();
  if (!process_.waitForFinished(3000)) {
    process_.kill();
    process_.waitForFinished(3000);
  }
}

std::optional<QStringList> PeerProcess::command(const QString& line) {
  process_.write(line.toUtf8() + '\n');
  QStringList data;
  while (auto got = readLineOf(process_)) {
    if (*got == QLatin1String("OK")) return data;
    if (got->startsWith(QLatin1String("ERR"))) return std::nullopt;
    data.append(*got);
  }
  // The result is also empty when reading stops before an "OK", for instance because the peer
  // exited.
  return std::nullopt;
}

}  // namespace vorn::ui::test
