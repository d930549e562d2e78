// The notice that stands in for the whole window when the start-up cannot go on: plain text
// on white, painted without any QML module (one reason may be that the screens cannot be
// built at all). The host draws it in its own English when the UI library cannot be loaded,
// the UI library in the user's language; both lay paths out alike.
#pragma once

#include <QQuickPaintedItem>
#include <QString>

namespace vorn::channels {

// The text as a notice lays it out: a line breaks inside a path only before one of its
// slashes, so that every folder and file name stays whole ("/home/lin" then
// "/.local/share/..."), never right after a slash or inside a name. A name too long for a
// line of its own is the one exception: the notice cuts it where the line is full rather than
// let it run out of the window. The text reads as before; only invisible marks are added.
QString with_path_breaks(const QString& text);

// Covers its parent at every size the parent takes.
class NoticeItem : public QQuickPaintedItem {
 public:
  NoticeItem(QString text, QQuickItem* parent);
  void paint(QPainter* painter) override;
  // What it says, without the layout's marks.
  const QString& text() const { return text_; }

 private:
  QString text_;
};

}  // namespace vorn::channels
