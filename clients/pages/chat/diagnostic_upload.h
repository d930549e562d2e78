// The text file a user sends support as the diagnostic log: the diagnostic report, then the
// application's log; its name; and the rule that keeps it within what one chat upload can
// carry.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include "pages/chat/chat_settings.h"

namespace vorn::ui {

inline constexpr auto kNoLogLine = "(No log file content available. Log collection may not be enabled.)";

struct DiagnosticUpload {
  QByteArray bytes;    // UTF-8
  qint64 logCut = 0;   // bytes of the log's beginning left out to fit the budget
};

// The report, an empty line, the applications-logs header line, an empty line and the log
// (or the no-log line). When that exceeds `budget` bytes, the log's beginning is left out up
// to a line start, and one line saying so takes its place.
DiagnosticUpload buildDiagnosticUpload(const QString& report, const QString& log, qint64 budget = kMediaBudget);

// "vornvpn_diag_<yyyy-MM-dd>T<HH-mm-ss>.txt" in the given local time.
QString diagnosticLogName(const QDateTime& localNow);

}  // namespace vorn::ui
