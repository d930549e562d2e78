#include "testing/screen_view.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QQmlEngine>
#include <QTimer>
#include <algorithm>
#include <functional>

namespace vorn::ui::testing {
namespace {

void collect(QQuickItem* item, const std::function<bool(const QQuickItem*)>& wanted, QList<QQuickItem*>& out) {
  if (!item) return;
  if (wanted(item)) out.append(item);
  for (QQuickItem* child : item->childItems()) collect(child, wanted, out);
}

}  // namespace

ScreenView::ScreenView(FakeUiCore& fakes, HomeTimings timings, QSize size,
                       const std::function<void(QQmlEngine&)>& prepare)
    : view_(std::make_unique<QQuickView>()) {
  if (prepare) prepare(*view_->engine());
  installScreens(*view_->engine());
  app_ = std::make_unique<ScreensApp>(fakes.core(), timings);
  // A fixed size, as the host's window has.
  view_->setMinimumSize(size);
  view_->setMaximumSize(size);
  view_->resize(size);
  root_ = app_->createRoot(*view_->engine(), view_->contentItem());
}

ScreenView::~ScreenView() {
  // The root goes before the state it binds to.
  delete root_;
  root_ = nullptr;
  view_.reset();
  app_.reset();
  // Scene-graph textures and items go by deferred deletion: let it happen before the caller
  // moves on (a test's end, the next screenshot).
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
}

bool ScreenView::show() {
  view_->show();
  QElapsedTimer timer;
  timer.start();
  while (!view_->isExposed() && timer.elapsed() < 30000) settle(10);
  settle(50);
  return view_->isExposed();
}

void ScreenView::settle(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

bool ScreenView::inTransition() const {
  QList<QQuickItem*> moving;
  collect(view_->contentItem(), [](const QQuickItem* item) {
    return item->inherits("QQuickStackView") && item->isVisible() && item->property("busy").toBool();
  }, moving);
  if (!moving.isEmpty()) return true;
  // Popups are no items; they hang in the object tree of the item that declared them. One
  // that is visible but not yet (or no longer) opened runs its enter or exit transition.
  for (const QObject* popup : view_->contentItem()->findChildren<QObject*>()) {
    if (popup->inherits("QQuickPopup") && popup->property("visible").toBool() && !popup->property("opened").toBool()) {
      return true;
    }
  }
  return false;
}

bool ScreenView::settleTransitions(std::chrono::milliseconds limit) {
  const QDeadlineTimer deadline(limit.count());
  do {
    settle(20);
    if (!inTransition()) return true;
  } while (!deadline.hasExpired());
  return false;
}

QList<QQuickItem*> ScreenView::allShown(const QString& objectName) const {
  const QRectF window(0, 0, view_->width(), view_->height());
  QList<QQuickItem*> out;
  for (QQuickItem* item : findAll(objectName)) {
    if (!item->isVisible() || item->width() <= 0 || item->height() <= 0) continue;
    qreal opacity = 1;
    for (const QQuickItem* i = item; i; i = i->parentItem()) opacity *= i->opacity();
    if (opacity < 0.99) continue;
    if (window.intersects(item->mapRectToScene(QRectF(0, 0, item->width(), item->height())))) out.append(item);
  }
  return out;
}

QQuickItem* ScreenView::shown(const QString& objectName) const {
  const auto all = allShown(objectName);
  return all.isEmpty() ? nullptr : all.first();
}

bool ScreenView::settleShowing(const QString& objectName, std::chrono::milliseconds limit) {
  const QDeadlineTimer deadline(limit.count());
  while (!shows(objectName)) {
    if (deadline.hasExpired()) return false;
    settle(20);
  }
  return settleTransitions(std::chrono::milliseconds(std::max<qint64>(deadline.remainingTime(), 1)));
}

QList<QQuickItem*> ScreenView::findAll(const QString& objectName) const {
  QList<QQuickItem*> out;
  collect(view_->contentItem(), [&](const QQuickItem* item) { return item->objectName() == objectName; }, out);
  return out;
}

QQuickItem* ScreenView::find(const QString& objectName) const {
  const auto all = findAll(objectName);
  return all.isEmpty() ? nullptr : all.first();
}

QPoint ScreenView::centreOf(const QQuickItem* item) const {
  return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

}  // namespace vorn::ui::testing
