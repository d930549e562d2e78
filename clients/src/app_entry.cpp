// The UI library's entry. The root is still empty: an item that fills the window.
#include <type_traits>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include "vorn/channels/app_entry.h"

extern "C" __attribute__((visibility("default"))) int vornvpn_app_entry(
    QQmlEngine* engine, QQuickWindow* window, vorn::channels::BinaryMessenger* messenger) {
  (void)messenger;
  QQmlComponent component(engine);
  component.setData("import QtQuick\nItem { objectName: \"root\"; anchors.fill: parent }", QUrl());
  auto* root = qobject_cast<QQuickItem*>(component.create());
  if (root == nullptr) return 1;
  root->setParentItem(window->contentItem());
  root->setParent(window);
  return 0;
}

// The host finds the entry by name; the type check keeps the two sides in step.
static_assert(std::is_same_v<decltype(&vornvpn_app_entry), VornAppEntry>);
