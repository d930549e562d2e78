// VPN control: the UI's one facade for the tunnel. Connect and disconnect requests become
// calls on the VPN-kit channel to the host application, whose "onVpnStateChanged" calls come
// back here; the tunnel's state and the last error are published to the screens. The host
// reports only Connected and Disconnected: connecting and disconnecting are set here, when
// the UI asks the host to start or stop.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <optional>

#include "vorn/result.h"
#include "vorn_vpn_kit/method_invoker.h"
#include "vorn_vpn_kit/vpn_switches.h"

namespace vorn::ui {

// The last error beside the status: the error type ("VpnConfigParseFailed",
// "GenericCreateTunError", "iOSStartError", "StartError", "StopError") and its detail.
struct VpnError {
  std::optional<QString> type;
  std::optional<QString> detail;
  friend bool operator==(const VpnError&, const VpnError&) = default;
};

class VornVpnKit : public QObject, public VpnSwitches {
  Q_OBJECT
  Q_PROPERTY(VpnStatus status READ status NOTIFY statusChanged)
  Q_PROPERTY(QVariant errorType READ errorTypeValue NOTIFY errorChanged)
  Q_PROPERTY(QVariant errorDetail READ errorDetailValue NOTIFY errorChanged)

 public:
  enum class VpnStatus { disconnected, connecting, connected, disconnecting };
  Q_ENUM(VpnStatus)

  static constexpr auto kChannel = "tech.pinecrestlab.vornvpn_kit/method";

  // `channel` is the VPN-kit channel; it must outlive this object.
  explicit VornVpnKit(MethodInvoker& channel, QObject* parent = nullptr);

  // Starts taking the host's calls. Called once at start-up, after the API facade.
  void initialize();
  // With the status disconnected and a configuration: connecting, and the host is asked to
  // start with it. With the status connected: disconnecting, and the host is asked to stop.
  // Otherwise nothing. Returns before the host has heard anything.
  void toggleVpn(const std::optional<QJsonObject>& config);

  // Forward the switches to a running tunnel; a failure is only logged.
  void setFastestMode(bool enabled) override;
  void setClusterEnabled(bool enabled) override;

  VpnStatus status() const { return status_; }
  // Every assignment of the pair notifies, even of the same texts; the status notifies only
  // when it changes.
  VpnError error() const { return error_; }

  // "VpnStatus.connected": the status as log lines show it.
  static QString statusText(VpnStatus status);

 signals:
  void statusChanged(vorn::ui::VornVpnKit::VpnStatus status);
  void errorChanged();

 private:
  using Done = std::function<void(Result<void, QString>)>;

  QVariant errorTypeValue() const { return error_.type ? QVariant(*error_.type) : QVariant(); }
  QVariant errorDetailValue() const { return error_.detail ? QVariant(*error_.detail) : QVariant(); }

  void startVpn();
  void startVpnOnHost(Done done);
  void stopVpn();
  void sendSwitch(const QString& method, bool enabled, const QString& failure);
  QVariant handleMethodCall(const QString& method, const QVariant& arguments);
  void onVpnStateChanged(const QVariantMap& arguments);
  void setStatus(VpnStatus status);
  void setError(VpnError error);
  static void logError(const QString& message);

  MethodInvoker& channel_;
  VpnStatus status_ = VpnStatus::disconnected;
  VpnError error_;
  QJsonObject pending_config_;
};

using VpnStatus = VornVpnKit::VpnStatus;

}  // namespace vorn::ui
