#include "pages/chat/chat_time.h"

namespace vorn::ui {

QString formatTime(qint64 ms, const QDateTime& now, const QTimeZone& zone, const QString& yesterday) {
  if (ms == 0) return {};
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(ms, zone);
  const QDate today = now.toTimeZone(zone).date();
  const QString t = at.toString(QStringLiteral("HH:mm"));
  const QDate day = at.date();
  if (day == today) return t;
  // The calendar day before, not "midnight minus 24 hours": on the day after a clock change
  // that instant falls on another date.
  if (day == today.addDays(-1)) return yesterday + QLatin1Char(' ') + t;
  if (day.year() == today.year()) return QStringLiteral("%1/%2 %3").arg(day.month()).arg(day.day()).arg(t);
  return QStringLiteral("%1/%2/%3 %4").arg(day.year()).arg(day.month()).arg(day.day()).arg(t);
}

QString fmtDate(qint64 ms, const QTimeZone& zone) {
  if (ms < 1) return QStringLiteral("-");
  return QDateTime::fromMSecsSinceEpoch(ms, zone).toString(QStringLiteral("yyyy-MM-dd"));
}

QString fmtDateTime(qint64 ms, const QTimeZone& zone) {
  if (ms < 1) return QStringLiteral("-");
  return QDateTime::fromMSecsSinceEpoch(ms, zone).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

}  // namespace vorn::ui
