// What the screens need of the platform: the application's lifecycle, connectivity changes,
// the package's version, the clipboard, the URL opener, haptics, ending the process and where
// the packet tunnel's program is.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

#include "vorn_vpn_kit/src/utils/reason.h"

namespace vorn::ui {

// The kinds of connection a connectivity event lists; `none` alone means no connection.
enum class ConnectionKind { none, ethernet, wifi, mobile, vpn, other };

enum class HapticKind { light, medium };

struct VersionInfo {
  QString version;
  QString buildNumber;
};

class PlatformBridge : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // None until the package information is available.
  virtual std::optional<VersionInfo> packageInfo() const = 0;
  virtual void setClipboardText(const QString& text) = 0;
  // Opens the address with the system's opener; `failed` hears why when it cannot, at once or
  // when the opener has given up.
  virtual void openUrl(const QUrl& url, std::function<void(const Reason& why)> failed) = 0;
  virtual void haptic(HapticKind kind) = 0;
  // Ends the application's process with `code` (the settings panel's restart).
  virtual void exitApplication(int code) = 0;
  // The packet tunnel's program (vornvpn-tunnel), beside the application's own: the one a
  // user runs with --cleanup to put back what a tunnel left changed.
  virtual QString tunnelProgram() const = 0;
  // Starts reporting connectivity: the first report is the state at that moment.
  virtual void startConnectivityMonitor() = 0;
  virtual void stopConnectivityMonitor() = 0;

 signals:
  void resumed();
  void paused();
  void detached();
  void connectivityChanged(const QList<vorn::ui::ConnectionKind>& kinds);
};

}  // namespace vorn::ui
