// What the screens need of the API facade: the two observable values the local service
// feeds (the client configuration and the node list), the notifications the screens send it,
// and the one request they make (the support registration, for the unread count).
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include "vorn/proto/VornAPI.pb.h"
#include "vorn/result.h"
#include "vorn_vpn_kit/src/api_error.h"

namespace vorn::ui {

class ApiFacade : public QObject {
  Q_OBJECT

 public:
  using RegisterDone = std::function<void(Result<vorn::ChatRegisterResponse, ApiError>)>;

  using QObject::QObject;

  // configSignal and nodesSignal.
  virtual const std::optional<vorn::ClientConfigResponse>& config() = 0;
  virtual const std::optional<vorn::VpnNodesResponse>& nodes() = 0;

  // Fire-and-forget: they never fail.
  virtual void onForeground() = 0;
  virtual void notifyNetworkChange() = 0;
  virtual void requestSpeedTest() = 0;
  // The three texts only with `connected`.
  virtual void updateVpnStatus(bool connected, const QString& nodeIp = {}, const QString& nodeCountry = {},
                               const QString& nodeName = {}) = 0;
  // One statistics report, not waited for.
  virtual void sendStatisticsOnce() = 0;
  // Closes the connection to the local service for good.
  virtual void dispose() = 0;

  // The support registration without a user id; `done` runs later on the UI thread with the
  // reply or the failure (ApiError), and not at all once `context` is gone.
  virtual void chatRegister(QObject* context, RegisterDone done) = 0;

 signals:
  void configChanged();
  void nodesChanged();
  // Every chat push, whatever it holds.
  void chatPush();
};

}  // namespace vorn::ui
