#include "vorn/channels/notice_item.h"

#include <QPainter>
#include <QRegularExpression>
#include <QTextBoundaryFinder>
#include <QTextOption>

namespace vorn::channels {
namespace {

constexpr QChar kBreak(0x200B);    // zero width space: a line may break here
constexpr QChar kNoBreak(0x2060);  // word joiner: it may not

// A path as a notice lays it out: a break may come before each slash but the first and those
// of an address's "://", none anywhere else (between the characters of a name, as after a
// hyphen, Unicode would allow one).
QString laid_out_path(const QString& path) {
  QString out;
  QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, path);
  qsizetype from = 0;
  for (qsizetype to = characters.toNextBoundary(); to > 0; to = characters.toNextBoundary()) {
    const bool separator = path[from] == QLatin1Char('/') && from > 0 && path[from - 1] != QLatin1Char('/') &&
                           path[from - 1] != QLatin1Char(':');
    if (from > 0) out += separator ? kBreak : kNoBreak;
    out += QStringView(path).mid(from, to - from);
    from = to;
  }
  return out;
}

}  // namespace

QString with_path_breaks(const QString& text) {
  // An absolute path, or an address (scheme, "://", host and path): it begins where no word
  // or other path goes before it, and ends at white space, a bracket or the punctuation of a
  // Chinese sentence.
  static const QRegularExpression path(QStringLiteral(
      "(?<![\\w.~:/])(?:[A-Za-z][A-Za-z0-9+.-]*:)?/[^\\s()\\x{3000}-\\x{303F}\\x{FF00}-\\x{FFEF}]+"));
  QString out;
  qsizetype done = 0;
  for (auto it = path.globalMatch(text); it.hasNext();) {
    const auto m = it.next();
    out += QStringView(text).mid(done, m.capturedStart() - done);
    out += laid_out_path(m.captured());
    done = m.capturedEnd();
  }
  out += QStringView(text).mid(done);
  return out;
}

NoticeItem::NoticeItem(QString text, QQuickItem* parent) : QQuickPaintedItem(parent), text_(std::move(text)) {
  const auto cover = [this, parent] { setSize(parent->size()); };
  cover();
  connect(parent, &QQuickItem::widthChanged, this, cover);
  connect(parent, &QQuickItem::heightChanged, this, cover);
}

void NoticeItem::paint(QPainter* painter) {
  painter->fillRect(boundingRect(), Qt::white);
  QFont font = painter->font();
  font.setPixelSize(16);
  painter->setFont(font);
  painter->setPen(QColor(0x1F, 0x2A, 0x2E));
  // Words break where they may; only a word longer than a line is cut where the line is full.
  QTextOption option(Qt::AlignCenter);
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  painter->drawText(boundingRect().adjusted(32, 32, -32, -32), with_path_breaks(text_), option);
}

}  // namespace vorn::channels
