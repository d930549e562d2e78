#include "pages/chat/diagnostic_upload.h"

namespace vorn::ui {
namespace {

QByteArray cutNote(qint64 bytes) {
  return QStringLiteral("(Log cut to fit the upload limit: its first %1 bytes are left out.)\n").arg(bytes).toUtf8();
}

}  // namespace

DiagnosticUpload buildDiagnosticUpload(const QString& report, const QString& log, qint64 budget) {
  const QByteArray head = (report + QStringLiteral("\n\n========== APPLICATION LOGS ==========\n\n")).toUtf8();
  const QByteArray body = log.isEmpty() ? QByteArray(kNoLogLine) + '\n' : log.toUtf8();
  if (head.size() + body.size() <= budget) return {head + body, 0};

  // Keep the log's newest lines: drop from its beginning up to a line start. The note's
  // length depends on the number it names; a bound on it is enough.
  const qint64 room = budget - head.size() - cutNote(body.size()).size();
  qint64 start = body.size();
  if (room > 0) {
    start = body.size() - room;
    while (start < body.size() && body.at(start - 1) != '\n') ++start;
  }
  DiagnosticUpload out{head + cutNote(start) + body.mid(start), start};
  // A report larger than the budget by itself (its sections are capped well below it) loses
  // its end too, so the upload is never refused for its size.
  if (out.bytes.size() > budget) {
    out.bytes.truncate(budget);
    while (!out.bytes.isEmpty() && (static_cast<unsigned char>(out.bytes.back()) & 0xC0) == 0x80) out.bytes.chop(1);
    if (!out.bytes.isEmpty() && static_cast<unsigned char>(out.bytes.back()) >= 0xC0) out.bytes.chop(1);
  }
  return out;
}

QString diagnosticLogName(const QDateTime& localNow) {
  return QStringLiteral("vornvpn_diag_") + localNow.toString(QStringLiteral("yyyy-MM-dd'T'HH-mm-ss")) +
         QStringLiteral(".txt");
}

}  // namespace vorn::ui
