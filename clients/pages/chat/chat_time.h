// The chat's times, all shown in a local time zone: a message's time (today, yesterday, this
// year, older), and the user detail page's dates.
#pragma once

#include <QDateTime>
#include <QString>
#include <QTimeZone>

namespace vorn::ui {

// "" for 0; "HH:mm" today; "<yesterday> HH:mm" on the calendar day before today;
// "M/d HH:mm" in this year; "yyyy/M/d HH:mm" before.
QString formatTime(qint64 ms, const QDateTime& now, const QTimeZone& zone, const QString& yesterday);
// "-" below 1 ms; else "yyyy-MM-dd".
QString fmtDate(qint64 ms, const QTimeZone& zone);
// "-" below 1 ms; else "yyyy-MM-dd HH:mm".
QString fmtDateTime(qint64 ms, const QTimeZone& zone);

}  // namespace vorn::ui
