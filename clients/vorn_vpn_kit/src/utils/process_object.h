// Process-wide QObjects (the built-in logger, the settings store, the name lookup): made on
// first use, never destroyed (lines may still be logged while statics go away at exit), and
// living on the application's thread whichever thread used them first.
#pragma once

#include <QCoreApplication>
#include <QThread>

namespace vorn::ui {

template <class T>
T* makeProcessObject() {
  auto* object = new T();
  if (auto* app = QCoreApplication::instance(); app && object->thread() != app->thread()) {
    object->moveToThread(app->thread());
  }
  return object;
}

}  // namespace vorn::ui
