// What every screenshot is checked for, as a person would look at it: nothing spills beyond
// the window outside a scroller, no text is cut unless it is an elided field, and no raw
// translation key or unfilled placeholder shows.
#pragma once

#include <QQuickWindow>
#include <QSet>
#include <QStringList>

namespace vorn::ui {

class Tr;

struct LayoutCheckSettings {
  QSet<QString> keys;    // every translation key
  QString iconFamily;    // symbols drawn with the icon font are not texts
};

QStringList checkLayout(QQuickWindow& window, const Tr& tr, const LayoutCheckSettings& settings);

// Every key of the English translation asset.
QSet<QString> translationKeys();

}  // namespace vorn::ui
