// The VPN screens as the UI's start-up uses them: `installScreens` prepares a QML engine
// once (style, icon font, types, and network access that refuses every
// request, so no text shown can make the UI fetch anything), and `ScreensApp` is the object
// the screens' QML reaches everything through (context property "app"), around the home
// screen's state.
#pragma once

#include <QColor>
#include <QObject>
#include <QQmlEngine>
#include <QQuickItem>
#include <memory>

#include "pages/chat/chat_screens.h"
#include "pages/core/ui_core.h"
#include "pages/home_timings.h"
#include "pages/vpn_home_page_state.h"
#include "src/utils/tr.h"

namespace vorn::ui {

// Before the engine loads any QML: the Material style with the brand colour as accent.
void installScreens(QQmlEngine& engine);

class ScreensApp : public QObject {
  Q_OBJECT
  Q_PROPERTY(vorn::ui::Tr* tr READ tr CONSTANT)
  Q_PROPERTY(vorn::ui::VpnHomePageState* home READ home CONSTANT)
  Q_PROPERTY(QColor brand READ brand CONSTANT)
  Q_PROPERTY(QString iconFont READ iconFont CONSTANT)
  Q_PROPERTY(vorn::ui::ChatScreens* chat READ chat CONSTANT)

 public:
  ScreensApp(UiCore& core, HomeTimings timings = {}, QObject* parent = nullptr);
  ~ScreensApp() override;

  Tr* tr() const;
  VpnHomePageState* home() const { return home_.get(); }
  QColor brand() const { return QColor::fromRgba(0xFF08CFBB); }
  QString iconFont() const;
  ChatScreens* chat() const { return chat_.get(); }

  Q_INVOKABLE QString t(const QString& key, const QVariant& args = {}) const;
  // `text` laid out as the start-up notice lays it out: a path in it breaks only before its
  // slashes (a dialog naming /etc/resolv.conf never ends a line in "/").
  Q_INVOKABLE QString withPathBreaks(const QString& text) const;
  // The locations screen's view model, owned by `owner` (the page); opening the screen asks
  // the service to measure every node again.
  Q_INVOKABLE QObject* createLocationsViewModel(QObject* owner);
  // The settings page's state, owned by `owner`.
  Q_INVOKABLE QObject* createSettingsState(QObject* owner);

  // Creates the root element (VornApp.qml) in `engine` under `parent`, filling it. Where a
  // QML module that every screen needs is missing, nothing is created but a notice in
  // `parent` that names it (and the log line); null is returned.
  QQuickItem* createRoot(QQmlEngine& engine, QQuickItem* parent);

  UiCore& core() { return core_; }

 private:
  UiCore& core_;
  std::unique_ptr<VpnHomePageState> home_;
  std::unique_ptr<ChatScreens> chat_;
};

}  // namespace vorn::ui
