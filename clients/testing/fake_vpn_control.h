// VPN control as the UI core's VornVpnKit behaves, over a scripted host: the same state
// table, the same order of status and error-pair assignments for host reports and for
// failures in the UI, and host reports that arrive as separate events after the call that
// caused them, as they do over the channel.
#pragma once

#include <QJsonObject>
#include <QList>
#include <optional>
#include <vector>

#include "pages/core/vpn_control.h"

namespace vorn::ui::testing {

// One "onVpnStateChanged" call of the host.
struct HostReport {
  QString state;  // "Connected", "Disconnected"
  std::optional<QString> errorType;
  std::optional<QString> errorDetail;
};

class FakeVpnControl final : public VpnControl {
  Q_OBJECT

 public:
  // What the host does when asked to start.
  struct StartScript {
    std::vector<HostReport> reports;        // delivered one event each, in order
    std::optional<QString> channelFailure;  // the "startVpn" call itself fails with this text
  };

  explicit FakeVpnControl(QObject* parent = nullptr);

  VpnStatus vpnStatus() const override { return status_; }
  VpnError vpnError() const override { return error_; }
  void toggleVpn(const std::optional<QJsonObject>& config) override;

  // The host's next answers; by default a start connects and a stop disconnects.
  void scriptStart(StartScript script) { start_ = std::move(script); }
  void scriptStop(std::vector<HostReport> reports) { stop_ = std::move(reports); }
  // A call from the host, as VPN control handles it (pair first, then the status).
  void hostReports(const HostReport& report);
  // Puts the state in place without any call (screenshots, set-up).
  void setState(VpnStatus status, VpnError error = {});

  const QList<std::optional<QJsonObject>>& toggles() const { return toggles_; }
  const QList<QJsonObject>& starts() const { return starts_; }
  // Every assignment, in order: "status:connected", "error:GenericCreateTunError/detail".
  const QStringList& assignments() const { return assignments_; }

 private:
  void setStatus(VpnStatus status);
  void setError(VpnError error);
  void deliver(std::vector<HostReport> reports);

  VpnStatus status_ = VpnStatus::disconnected;
  VpnError error_;
  StartScript start_;
  std::vector<HostReport> stop_;
  QList<std::optional<QJsonObject>> toggles_;
  QList<QJsonObject> starts_;
  QStringList assignments_;
};

}  // namespace vorn::ui::testing
