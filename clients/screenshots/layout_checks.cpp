/*
 * Walks the visible items of a Qt Quick window and collects one readable line for each layout
 * problem. Problems are items spilling outside the window (unless inside a Flickable), raw
 * translation keys, unfilled {placeholders}, and plain text cut off or larger than its box.
 * `checkLayout` seeds a `Walker` with the window's rectangle, the translator and the settings,
 * then returns the problems in walk order. `translationKeys` reads the key set from the bundled
 * English language file.
 */
#include "screenshots/layout_checks.h"

#include <QFile>
#include <QFont>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QRegularExpression>

#include "src/utils/tr.h"

namespace vorn::ui {
namespace {

// Mirror QML's Text enum values, because the properties are read back as plain ints.
constexpr int kElideNone = 3;  // Text.ElideNone
constexpr int kNoWrap = 0;     // Text.NoWrap

// Uses the object name when set, else the class name followed by up to 40 characters of its text.
QString describe(const QQuickItem* item) {
  QString name = item->objectName();
  if (name.isEmpty()) {
    const QString text = item->property("text").toString();
    name = QString::fromLatin1(item->metaObject()->className()) + (text.isEmpty() ? QString() : " \"" + text.left(40) + "\"");
  }
  return name;
}

// Items faded to nearly nothing count as hidden. Since `walk` returns early on them, their
// children are skipped too.
bool effectivelyVisible(const QQuickItem* item) { return item->isVisible() && item->opacity() > 0.01; }

struct Walker {
  const QRectF window;
  const Tr& tr;
  const LayoutCheckSettings& settings;
  QStringList problems;

  void walk(QQuickItem* item, bool insideScroller) {
    if (!effectivelyVisible(item)) return;
    // Material's shadow helper lays out boxes far larger than the shadow it paints.
    if (QString::fromLatin1(item->metaObject()->className()).startsWith(QLatin1String("ElevationEffect"))) return;
    const bool scroller = item->inherits("QQuickFlickable");
    const QRectF rect = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    // Content inside a scroller may lie outside the window, so only items outside any Flickable
    // are checked. The scroller itself is still checked. Zero-size items are ignored, and half a
    // pixel of overhang on each side is allowed.
    if (!insideScroller && item->width() > 0 && item->height() > 0 &&
        !window.adjusted(-0.5, -0.5, 0.5, 0.5).contains(rect)) {
      problems.append(QStringLiteral("spills beyond the window: %1 at %2,%3 %4x%5")
                          .arg(describe(item))
                          .arg(rect.x())
                          .arg(rect.y())
                          .arg(rect.width())
                          .arg(rect.height()));
    }
    if (item->inherits("QQuickText") || item->inherits("QQuickTextEdit") || item->inherits("QQuickTextInput")) checkText(item);
    for (QQuickItem* child : item->childItems()) walk(child, insideScroller || scroller);
  }

  void checkText(QQuickItem* item) {
    const QString text = item->property("text").toString();
    if (text.isEmpty()) return;
    if (item->property("font").value<QFont>().family() == settings.iconFamily) return;
    // What the user typed is no translation key, whatever it reads.
    const bool typed = item->inherits("QQuickTextInput");
    // Flags text only when it is a key and the key has a real translation, which means the
    // translation was not applied.
    if (!typed && settings.keys.contains(text) && tr.t(text) != text) {
      problems.append(QStringLiteral("raw translation key shows: %1").arg(text));
    }
    // Compiled once. Matches a brace-wrapped run of letters such as "{count}".
    static const QRegularExpression placeholder(QStringLiteral("\\{[A-Za-z]+\\}"));
    if (placeholder.match(text).hasMatch()) problems.append(QStringLiteral("unfilled placeholder: %1").arg(text));
    if (!item->inherits("QQuickText")) return;
    const int elide = item->property("elide").toInt();
    const int wrap = item->property("wrapMode").toInt();
    // Elided text is cut on purpose, so only non-eliding text is measured.
    if (elide != kElideNone) return;
    // A truncated text is reported once, and the size checks are skipped.
    if (item->property("truncated").toBool()) {
      problems.append(QStringLiteral("text cut: %1").arg(describe(item)));
      return;
    }
    const qreal implicitWidth = item->implicitWidth();
    // Width is compared only for non-wrapping text, with one pixel of slack. Wrapped text shows
    // its overflow in the height check instead.
    if (wrap == kNoWrap && implicitWidth > item->width() + 1) {
      problems.append(QStringLiteral("text wider than its box (%1 > %2): %3").arg(implicitWidth).arg(item->width()).arg(describe(item)));
    }
    const qreal contentHeight = item->property("contentHeight").toReal();
    if (contentHeight > item->height() + 1) {
      problems.append(QStringLiteral("text taller than its box (%1 > %2): %3").arg(contentHeight).arg(item->height()).arg(describe(item)));
    }
  }
};

}  // namespace

QStringList checkLayout(QQuickWindow& window, const Tr& tr, const LayoutCheckSettings& settings) {
  Walker walker{QRectF(0, 0, window.width(), window.height()), tr, settings, {}};
  // Starts from the content item's children, so the content item itself is not checked.
  for (QQuickItem* child : window.contentItem()->childItems()) walker.walk(child, false);
  return walker.problems;
}

QSet<QString> translationKeys() {
  QFile file(QStringLiteral(":/assets/langs/en.json"));
  // Returns an empty set if the resource cannot be opened. JSON that fails to parse gives an empty
  // object and therefore an empty set too.
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
  const QStringList keys = object.keys();
  return QSet<QString>(keys.begin(), keys.end());
}

}  // namespace vorn::ui
