// Message times and the user detail page's dates in several zones, across both clock changes.
#include <gtest/gtest.h>

#include "pages/chat/chat_time.h"
#include "support/chat_test_support.h"

namespace vorn::ui::test {
namespace {

// Builds a wall-clock time in the given zone and returns its epoch milliseconds. For the repeated
// 01:30 on an autumn change, either instant QDateTime picks still shows as 01:30.
qint64 at(const QTimeZone& zone, int y, int mo, int d, int h, int mi) {
  return QDateTime(QDate(y, mo, d), QTime(h, mi), zone).toMSecsSinceEpoch();
}

// Days are compared as calendar dates in the display zone, not as 24-hour spans. The same day
// shows as HH:mm and the day before as the label plus the time. Other days of the same year show
// as unpadded M/D, and older ones show the full year.
TEST(ChatTime, TodayYesterdayThisYearAndOlderInLocalTime) {
  struct Case {
    const char* zone;
    int now[5];      // y, m, d, h, min local
    int message[5];  // local
    const char* text;
  };
  const Case cases[] = {
      {"UTC", {2025, 3, 7, 12, 0}, {2025, 3, 7, 0, 30}, "00:30"},
      {"UTC", {2025, 3, 7, 12, 0}, {2025, 3, 6, 23, 59}, "Yesterday 23:59"},
      {"UTC", {2025, 3, 7, 12, 0}, {2025, 3, 5, 23, 59}, "3/5 23:59"},
      {"UTC", {2025, 3, 7, 12, 0}, {2024, 12, 31, 23, 59}, "2024/12/31 23:59"},
      {"UTC", {2025, 1, 1, 8, 0}, {2024, 12, 31, 9, 5}, "Yesterday 09:05"},
      {"Asia/Shanghai", {2025, 3, 7, 0, 10}, {2025, 3, 6, 23, 50}, "Yesterday 23:50"},
      // The day after the spring change: midnight minus 24 hours would land on 28 March.
      {"Europe/Berlin", {2026, 3, 30, 10, 0}, {2026, 3, 29, 23, 59}, "Yesterday 23:59"},
      {"Europe/Berlin", {2026, 3, 30, 10, 0}, {2026, 3, 29, 0, 1}, "Yesterday 00:01"},
      {"Europe/Berlin", {2026, 3, 30, 10, 0}, {2026, 3, 28, 23, 30}, "3/28 23:30"},
      {"Europe/Berlin", {2026, 3, 29, 12, 0}, {2026, 3, 29, 3, 30}, "03:30"},
      // The autumn change and the day after it.
      {"Europe/Berlin", {2026, 10, 26, 9, 0}, {2026, 10, 25, 0, 30}, "Yesterday 00:30"},
      {"Europe/Berlin", {2026, 10, 26, 9, 0}, {2026, 10, 24, 23, 30}, "10/24 23:30"},
      {"Europe/Berlin", {2026, 10, 25, 23, 0}, {2026, 10, 24, 0, 0}, "Yesterday 00:00"},
      {"America/New_York", {2026, 3, 9, 0, 5}, {2026, 3, 8, 3, 0}, "Yesterday 03:00"},
      {"America/New_York", {2026, 11, 2, 0, 5}, {2026, 11, 1, 1, 30}, "Yesterday 01:30"},
      {"America/New_York", {2026, 11, 2, 0, 5}, {2026, 10, 31, 23, 59}, "10/31 23:59"},
  };
  for (const auto& c : cases) {
    const QTimeZone zone(c.zone);
    // ASSERT stops the test when the system lacks data for a zone, rather than letting every case
    // below fail.
    ASSERT_TRUE(zone.isValid()) << c.zone;
    const QDateTime now(QDate(c.now[0], c.now[1], c.now[2]), QTime(c.now[3], c.now[4]), zone);
    const qint64 ms = at(zone, c.message[0], c.message[1], c.message[2], c.message[3], c.message[4]);
    EXPECT_EQ(formatTime(ms, now, zone, QStringLiteral("Yesterday")), QString::fromUtf8(c.text))
        << c.zone << " " << QDateTime::fromMSecsSinceEpoch(ms, zone).toString(Qt::ISODate).toStdString();
    // The clock's own zone does not matter, only the one times are shown in.
    EXPECT_EQ(formatTime(ms, now.toUTC(), zone, QStringLiteral("Yesterday")), QString::fromUtf8(c.text));
  }
  // A time of zero means no time and formats as an empty string, whatever the clock says.
  EXPECT_EQ(formatTime(0, QDateTime::currentDateTime(), QTimeZone("UTC"), QStringLiteral("Yesterday")), QString());
}

TEST(ChatTime, DetailDatesAreLocalWithADashForNone) {
  const QTimeZone shanghai("Asia/Shanghai");
  // 22:05 UTC is 06:05 the next day in Shanghai, at UTC+8, so both the date and the time move.
  const qint64 ms = QDateTime(QDate(2025, 3, 6), QTime(22, 5), QTimeZone::utc()).toMSecsSinceEpoch();
  EXPECT_EQ(fmtDate(ms, shanghai), QStringLiteral("2025-03-07"));
  EXPECT_EQ(fmtDateTime(ms, shanghai), QStringLiteral("2025-03-07 06:05"));
  EXPECT_EQ(fmtDateTime(ms, QTimeZone::utc()), QStringLiteral("2025-03-06 22:05"));
  // Zero and negative times both mean none and show a dash.
  EXPECT_EQ(fmtDate(0, shanghai), QStringLiteral("-"));
  EXPECT_EQ(fmtDateTime(-5, shanghai), QStringLiteral("-"));
}

}  // namespace
}  // namespace vorn::ui::test
