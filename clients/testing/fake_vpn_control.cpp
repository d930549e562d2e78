/*
 * Drives a status/error pair from toggle requests and scripted host reports: toggleVpn decides
 * from the current status whether to start or stop, and deliver queues each scripted report so
 * hostReports runs it later. setStatus and setError log every assignment to assignments_; setState
 * sets both without logging.
 */
#include "testing/fake_vpn_control.h"

#include <QTimer>

namespace vorn::ui::testing {

FakeVpnControl::FakeVpnControl(QObject* parent) : VpnControl(parent) {
  // By default a start ends in one "Connected" report and a stop in one "Disconnected" report,
  // with no error pair.
  start_.reports = {{QStringLiteral("Connected"), std::nullopt, std::nullopt}};
  stop_ = {{QStringLiteral("Disconnected"), std::nullopt, std::nullopt}};
}

void FakeVpnControl::setStatus(VpnStatus status) {
  // Logged before the equality check, so assigning the same status is still recorded though no
  // signal is emitted; only the text after the first ten characters of toString is kept.
  assignments_.append(QStringLiteral("status:") + toString(status).mid(10));
  if (status == status_) return;
  status_ = status;
  emit vpnStatusChanged();
}

void FakeVpnControl::setError(VpnError error) {
  // A missing type or detail shows as "null"; unlike setStatus, the error signal is emitted even
  // when the value is unchanged.
  assignments_.append(QStringLiteral("error:%1/%2").arg(error.type.value_or(QStringLiteral("null")),
                                                       error.detail.value_or(QStringLiteral("null"))));
  error_ = std::move(error);
  emit vpnErrorChanged();
}

// The error signal always fires, the status signal only on a change, and neither is logged in
// assignments_.
void FakeVpnControl::setState(VpnStatus status, VpnError error) {
  error_ = std::move(error);
  emit vpnErrorChanged();
  if (status_ != status) {
    status_ = status;
    emit vpnStatusChanged();
  }
}

void FakeVpnControl::deliver(std::vector<HostReport> reports) {
  // Each report is its own event, after the call that caused it has returned.
  for (auto& report : reports) {
    // Each report is copied into its own zero-delay timer with this as context, so reports run in
    // order, each as its own event.
    QTimer::singleShot(0, this, [this, report] { hostReports(report); });
  }
}

void FakeVpnControl::toggleVpn(const std::optional<QJsonObject>& config) {
  toggles_.append(config);
  if (status_ == VpnStatus::disconnected) {
    // Disconnected without a configuration changes nothing beyond the toggles_ entry.
    if (!config) return;
    setStatus(VpnStatus::connecting);
    starts_.append(*config);
    // The failure assigns disconnected twice (logged both times, signalled at most once) with two
    // error pairs, the last being "StartError".
    if (start_.channelFailure) {
      // The start procedure fails in the UI when the host's reply arrives.
      QTimer::singleShot(0, this, [this, failure = *start_.channelFailure] {
        setStatus(VpnStatus::disconnected);
        setError({QStringLiteral("iOSStartError"), failure});
        setStatus(VpnStatus::disconnected);
        setError({QStringLiteral("StartError"), failure});
      });
      return;
    }
    deliver(start_.reports);
    return;
  }
  // While connecting or disconnecting a toggle is only recorded.
  if (status_ == VpnStatus::connected) {
    setStatus(VpnStatus::disconnecting);
    deliver(stop_);
  }
}

void FakeVpnControl::hostReports(const HostReport& report) {
  // The error pair is assigned before the status. A "Connected" report then clears the error, so
  // its pair shows in assignments_ but not in vpnError; any other state only changes the error.
  if (!report.errorType && !report.errorDetail) setError({});
  else setError({report.errorType, report.errorDetail});
  if (report.state == QLatin1String("Disconnected")) {
    setStatus(VpnStatus::disconnected);
  } else if (report.state == QLatin1String("Connected")) {
    setStatus(VpnStatus::connected);
    setError({});
  }
}

}  // namespace vorn::ui::testing
