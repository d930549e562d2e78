// The diagnostic log file: its layout, its name and the media budget.
#include <gtest/gtest.h>

#include "pages/chat/diagnostic_upload.h"
#include "support/chat_test_support.h"

namespace vorn::ui::test {
namespace {

// The upload is this report, then the header below, then the log; the tests rebuild the expected
// bytes from these two constants.
const QString kReport = QStringLiteral("========== DIAGNOSTIC REPORT ==========\n...\n========== END DIAGNOSTIC REPORT ==========\n");
const QString kHeader = QStringLiteral("\n\n========== APPLICATION LOGS ==========\n\n");

TEST(DiagnosticUpload, ReportThenLogOrTheNoLogLine) {
  const auto withLog = buildDiagnosticUpload(kReport, QStringLiteral("line 1\nline 2\n"));
  EXPECT_EQ(QString::fromUtf8(withLog.bytes), kReport + kHeader + QStringLiteral("line 1\nline 2\n"));
  EXPECT_EQ(withLog.logCut, 0);
  const auto without = buildDiagnosticUpload(kReport, QString());
  EXPECT_TRUE(without.bytes.endsWith("(No log file content available. Log collection may not be enabled.)\n"));
}

// The third argument is a byte budget that includes the note. With a 200-byte allowance, b + c is
// exactly 200 and fits; with 199, only c does, because the cut falls at a line start.
TEST(DiagnosticUpload, TooLongLogsLoseTheirBeginningAtALineStart) {
  struct Case {
    qint64 budget;
    QString log;
    QString kept;  // the log's end that stays
  };
  const QString a = QString(99, QLatin1Char('a')) + QLatin1Char('\n');
  const QString b = QString(99, QLatin1Char('b')) + QLatin1Char('\n');
  const QString c = QString(99, QLatin1Char('c')) + QLatin1Char('\n');
  const QString lines = a + b + c;  // 300 bytes
  const qint64 head = (kReport + kHeader).toUtf8().size();
  // The note is measured with a three-digit count, and every cut below is 100, 200, 300 or 120
  // bytes, so it takes the same room in each case.
  const qint64 note = QStringLiteral("(Log cut to fit the upload limit: its first 100 bytes are left out.)\n").toUtf8().size();
  const Case cases[] = {
      {head + 300, lines, lines},                    // fits exactly
      {head + note + 200, lines, b + c},
      {head + note + 199, lines, c},                 // never half a line
      {head + note + 50, lines, QString()},          // nothing whole fits
      {head + note + 30, QStringLiteral("日志").repeated(20), QString()},  // one line, too long
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.budget - head);
    const auto up = buildDiagnosticUpload(kReport, k.log, k.budget);
    EXPECT_LE(up.bytes.size(), k.budget);
    EXPECT_TRUE(up.bytes.startsWith((kReport + kHeader).toUtf8()));
    if (k.kept == k.log) {
      EXPECT_EQ(up.logCut, 0);
      EXPECT_EQ(up.bytes, (kReport + kHeader + k.log).toUtf8());
      continue;
    }
    // The cut is counted in UTF-8 bytes: "日志" twenty times is 40 characters of three bytes each,
    // 120 bytes.
    const qint64 cut = k.log.toUtf8().size() - k.kept.toUtf8().size();
    EXPECT_EQ(up.logCut, cut);
    const QByteArray noteLine =
        QStringLiteral("(Log cut to fit the upload limit: its first %1 bytes are left out.)\n").arg(cut).toUtf8();
    EXPECT_EQ(up.bytes, (kReport + kHeader).toUtf8() + noteLine + k.kept.toUtf8());
  }
  // The real budget with a log of 12 MB: below it, newest lines kept.
  QString big;
  // arg(i, 8) pads each number to width 8; the text is ASCII, so 12 million characters are 12
  // million bytes.
  for (int i = 0; big.size() < 12'000'000; ++i) big += QStringLiteral("line %1 of the log file, padded to be long enough\n").arg(i, 8);
  const auto up = buildDiagnosticUpload(kReport, big);
  EXPECT_LE(up.bytes.size(), kMediaBudget);
  // The result ends within 200 bytes of the budget and keeps the log's very end, its newest lines.
  EXPECT_GT(up.bytes.size(), kMediaBudget - 200);
  EXPECT_TRUE(up.bytes.endsWith(big.right(60).toUtf8()));
}

// Colons become dashes and milliseconds are dropped, so 09:07:03.456 turns into 09-07-03.
TEST(DiagnosticUpload, NameIsTheLocalTimeWithoutColonsOrFractions) {
  EXPECT_EQ(diagnosticLogName(QDateTime(QDate(2026, 5, 1), QTime(9, 7, 3, 456))),
            QStringLiteral("vornvpn_diag_2026-05-01T09-07-03.txt"));
}

}  // namespace
}  // namespace vorn::ui::test
