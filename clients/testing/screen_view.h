// The real screens in a window over a UI core of fakes: the QML engine prepared as the
// application prepares it, the root element created, items found by objectName. Tests
// (offscreen) and the screenshot program (under Xvfb) both use it.
#pragma once

#include <QQuickItem>
#include <QQuickView>
#include <QSize>
#include <chrono>
#include <functional>
#include <memory>

#include "pages/home_timings.h"
#include "pages/screens.h"
#include "testing/fake_ui_core.h"

namespace vorn::ui::testing {

class ScreenView {
 public:
  // `prepare` sees the engine before any QML is loaded (a test that hides a module).
  explicit ScreenView(FakeUiCore& fakes, HomeTimings timings = {}, QSize size = QSize(390, 760),
                      const std::function<void(QQmlEngine&)>& prepare = {});
  ~ScreenView();

  // Shows the window and waits until it has drawn its first frames.
  bool show();
  // Runs the event loop for a while (animations, posted events).
  static void settle(int ms);
  // Whether a page is moving in a page stack or a popup is opening or closing.
  bool inTransition() const;
  // Runs the event loop until no transition is under way (and at least once); false when
  // one still is after `limit`.
  bool settleTransitions(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The first item with this objectName that is on screen: visible, opaque, inside the window.
  QQuickItem* shown(const QString& objectName) const;
  // Every item with this objectName that is on screen.
  QList<QQuickItem*> allShown(const QString& objectName) const;
  bool shows(const QString& objectName) const { return shown(objectName) != nullptr; }
  // Runs the event loop until that item is on screen and no transition is under way; false
  // when that does not come within `limit`.
  bool settleShowing(const QString& objectName, std::chrono::milliseconds limit = std::chrono::seconds(20));

  QQuickView& view() { return *view_; }
  ScreensApp& app() { return *app_; }
  QQuickItem* root() const { return root_; }
  // The first item with this objectName, in the window's items and its popups.
  QQuickItem* find(const QString& objectName) const;
  QList<QQuickItem*> findAll(const QString& objectName) const;
  // The centre of an item in window coordinates.
  QPoint centreOf(const QQuickItem* item) const;

 private:
  std::unique_ptr<QQuickView> view_;
  std::unique_ptr<ScreensApp> app_;
  QQuickItem* root_ = nullptr;
};

}  // namespace vorn::ui::testing
