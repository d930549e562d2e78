#include "vorn/channels/notice_item.h"

#include <gtest/gtest.h>

#include <QFont>
#include <QFontMetricsF>
#include <QTextLayout>

namespace vorn::channels {
namespace {

QString visible(QString shown) { return shown.remove(QChar(0x200B)).remove(QChar(0x2060)); }

struct Line {
  QString text;
  qsizetype start = 0;  // in the visible text
  qreal width = 0;
};

// The lines of `text` as the notice lays it out in a box `width` wide, in the notice's font.
std::vector<Line> lines_of(const QString& text, qreal width) {
  const QString shown = with_path_breaks(text);
  QFont font;
  font.setPixelSize(16);
  QTextLayout layout(shown, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  std::vector<Line> lines;
  qsizetype start = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    const QString part = visible(shown.mid(line.textStart(), line.textLength()));
    lines.push_back({part, start, line.naturalTextWidth()});
    start += part.size();
  }
  layout.endLayout();
  return lines;
}

// Where a line ends inside a path of a notice: only before one of its slashes, so that each
// folder and file name is whole on one line ("VornVPNMain.gs", never "VornVPNMain.g" then "s";
// "/tmp", never "/t" then "mp"), and no line ends in a slash that belongs to the next. The
// text reads as it was given.
TEST(NoticeItem, APathBreaksOnlyBeforeItsSlashes) {
  struct Case {
    QString text;
    QString path;
  };
  const QString settings = QStringLiteral("/home/lin/.local/share/vornvpn/VornVPN/VornVPNMain.gs");
  const QString lock = QStringLiteral("/tmp/vornvpn-1000-Xq3vZ9/a-folder-with-a-long-name/instance.lock");
  const Case cases[] = {
      {QStringLiteral("VornVPN cannot start: its settings could not be saved: the disk is full (%1).").arg(settings),
       settings},
      {QStringLiteral("VornVPN cannot start: it could not make sure that it runs only once: %1 is on a disk that "
                      "cannot be written to.")
           .arg(lock),
       lock},
      {QStringLiteral("VornVPN 無法啟動：無法使用執行資料夾：%1 不是資料夾。").arg(lock), lock},
      {QStringLiteral("VornVPN 无法启动：无法保存设置：磁盘已满（%1）。").arg(settings), settings},
  };
  QFont font;
  font.setPixelSize(16);
  const QFontMetricsF metrics(font);
  for (const Case& c : cases) {
    EXPECT_EQ(visible(with_path_breaks(c.text)), c.text);
    qreal widest = 0;
    for (const QString& name : c.path.split(QLatin1Char('/'))) {
      widest = std::max(widest, metrics.horizontalAdvance(QLatin1Char('/') + name + QStringLiteral(")。.")));
    }
    const qsizetype from = c.text.indexOf(c.path);
    const qsizetype to = from + c.path.size();
    // From the narrowest line that holds every name of the path to the notice's own box.
    for (int width = static_cast<int>(widest) + 1; width <= 326; width += 9) {
      SCOPED_TRACE(c.text.toStdString() + " at " + std::to_string(width));
      const auto lines = lines_of(c.text, width);
      QStringList parts;
      for (const Line& l : lines) parts.append(l.text);
      EXPECT_EQ(parts.join(QString()), c.text);
      for (std::size_t i = 1; i < lines.size(); ++i) {
        const qsizetype at = lines[i].start;
        if (at <= from || at >= to) continue;
        EXPECT_EQ(c.text[at], QLatin1Char('/')) << parts.join(QLatin1Char('|')).toStdString();
      }
      // The path is whole where it fits.
      if (metrics.horizontalAdvance(c.path) < width / 2.0) {
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const Line& l) { return l.text.contains(c.path); }))
            << parts.join(QLatin1Char('|')).toStdString();
      }
    }
  }
}

// A name longer than the notice's line is cut where the line is full, so nothing runs out of
// the window; the rest of the path still breaks at its slashes.
TEST(NoticeItem, ANameLongerThanALineIsCutRatherThanRunOutOfTheWindow) {
  const QString name = QStringLiteral("a-folder-whose-name-is-far-too-long-for-one-line-of-the-notice-0123456789");
  const QString text = QStringLiteral("VornVPN cannot start: /home/lin/%1/VornVPNMain.gs is not a folder.").arg(name);
  const qreal width = 326;
  const auto lines = lines_of(text, width);
  QStringList parts;
  for (const auto& l : lines) {
    parts.append(l.text);
    EXPECT_LE(l.width, width) << l.text.toStdString();
  }
  EXPECT_EQ(parts.join(QString()), text);
}

// The marks go between characters as the reader sees them: never inside a character outside
// the basic plane or between a letter and the accent that follows it.
TEST(NoticeItem, MarksNeverSplitACharacter) {
  const QString text = QStringLiteral("cannot open /home/lin/Cafe\u0301/\U0001F600-notes/x: denied");
  const QString shown = with_path_breaks(text);
  EXPECT_EQ(visible(shown), text);
  for (qsizetype i = 1; i < shown.size(); ++i) {
    if (shown[i] != QChar(0x200B) && shown[i] != QChar(0x2060)) continue;
    EXPECT_FALSE(shown[i - 1].isHighSurrogate()) << i;
    ASSERT_LT(i + 1, shown.size());
    EXPECT_NE(shown[i + 1].category(), QChar::Mark_NonSpacing) << i;
  }
  // Outside a path the text is left as it is.
  EXPECT_EQ(with_path_breaks(QStringLiteral("a-b c/d 1/2")), QStringLiteral("a-b c/d 1/2"));
}

// An address breaks only before the slashes of its path: "https://host" stays whole.
TEST(NoticeItem, AnAddressKeepsItsSchemeAndHostWhole) {
  const QString text = QStringLiteral("Open https://vornvpn.example/download/linux in your browser.");
  const QString shown = with_path_breaks(text);
  EXPECT_EQ(visible(shown), text);
  QStringList before;
  for (qsizetype i = 0; i < shown.size(); ++i) {
    if (shown[i] == QChar(0x200B)) before.append(visible(shown.mid(i + 1)).section(QLatin1Char(' '), 0, 0));
  }
  EXPECT_EQ(before, (QStringList{QStringLiteral("/download/linux"), QStringLiteral("/linux")}));
}

}  // namespace
}  // namespace vorn::channels
