#include "testing/screen_view.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QQmlEngine>
#include <QTimer>

namespace vorn::ui::testing {
namespace {

void collect(QQuickItem* item, const QString& name, QList<QQuickItem*>& out) {
  if (!item) return;
  if (item->objectName() == name) out.append(item);
  for (QQuickItem* child : item->childItems()) collect(child, name, out);
}

}  // namespace

ScreenView::ScreenView(FakeUiCore& fakes, HomeTimings timings, QSize size) : view_(std::make_unique<QQuickView>()) {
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
  while (!view_->isExposed() && timer.elapsed() < 5000) settle(10);
  settle(50);
  return view_->isExposed();
}

void ScreenView::settle(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

QList<QQuickItem*> ScreenView::findAll(const QString& objectName) const {
  QList<QQuickItem*> out;
  collect(view_->contentItem(), objectName, out);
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
