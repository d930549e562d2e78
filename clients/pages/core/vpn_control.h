// What the screens need of VPN control: the tunnel state as the UI sees it, the last error
// pair the tunnel reported, and the one request that starts or stops it. VPN control sets
// connecting and disconnecting itself; the host reports only connected and disconnected.
// The status and the error pair are VPN control's own types.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <optional>

#include "vorn_vpn_kit/vorn_vpn_kit.h"

namespace vorn::ui {

// "VpnStatus.connected": the form log lines show.
QString toString(VpnStatus status);

class VpnControl : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  virtual VpnStatus vpnStatus() const = 0;
  virtual VpnError vpnError() const = 0;
  // With a configuration while disconnected: starts a connection (connecting). Without one
  // while connected: stops it (disconnecting). Anything else does nothing. Returns at once.
  virtual void toggleVpn(const std::optional<QJsonObject>& config) = 0;

 signals:
  // Only when the status changes.
  void vpnStatusChanged();
  // On every assignment of a pair, also of the pair it already held.
  void vpnErrorChanged();
};

}  // namespace vorn::ui
