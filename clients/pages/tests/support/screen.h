// The real screens over fakes in an offscreen window, for tests that click and type.
#pragma once

#include <QTest>

#include "screens_world.h"
#include "testing/screen_view.h"

namespace vorn::ui::test {

struct Screen {
  explicit Screen(QSize size = QSize(390, 760)) : view(fakes, shortTimings(), size) {}
  bool show() { return view.root() && view.show(); }
  QQuickItem* item(const QString& name) const { return view.find(name); }
  QQuickItem* item(const char* name) const { return view.find(QString::fromLatin1(name)); }
  // What a text item reads, without the invisible marks that only steer where its lines break.
  QString text(const char* name) const {
    return item(name)->property("text").toString().remove(QChar(0x200B)).remove(QChar(0x2060));
  }
  bool visible(const char* name) const {
    QQuickItem* i = item(name);
    return i && i->isVisible();
  }
  void click(QQuickItem* target) { QTest::mouseClick(&view.view(), Qt::LeftButton, {}, view.centreOf(target)); }
  void click(const char* name) { click(item(name)); }
  // The target may be rebuilt while held: the release goes to the same place.
  void longPress(QQuickItem* target, int ms) {
    const QPoint at = view.centreOf(target);
    QTest::mousePress(&view.view(), Qt::LeftButton, {}, at);
    testing::ScreenView::settle(ms);
    QTest::mouseRelease(&view.view(), Qt::LeftButton, {}, at);
  }
  // Waits for `done`, then for the page transition and the popup's opening to end (the
  // stack takes no input while it moves pages).
  ::testing::AssertionResult settled(const std::function<bool()>& done) {
    if (auto happened = waitUntil(done); !happened) return happened;
    if (!view.settleTransitions()) return ::testing::AssertionFailure() << "a page or popup transition did not end";
    return ::testing::AssertionSuccess();
  }
  VpnHomePageState& home() { return *view.app().home(); }

  testing::FakeUiCore fakes;
  testing::ScreenView view;
};

}  // namespace vorn::ui::test
