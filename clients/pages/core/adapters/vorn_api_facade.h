// The API facade for the screens, in front of the UI core's `VornApi`: the observable values
// from its `ApiState`, the notifications, the support registration without a user id, the
// chat push stream, and the statistics report through the process's statistics manager.
#pragma once

#include "pages/core/adapters/api_state_facade.h"

namespace vorn::ui {

class VornApi;

class VornApiFacade final : public ApiStateFacade {
  Q_OBJECT

 public:
  explicit VornApiFacade(VornApi& api, QObject* parent = nullptr);

  void onForeground() override;
  void notifyNetworkChange() override;
  void requestSpeedTest() override;
  void updateVpnStatus(bool connected, const QString& nodeIp, const QString& nodeCountry,
                       const QString& nodeName) override;
  // Nothing before the start-up has created the statistics manager.
  void sendStatisticsOnce() override;
  void dispose() override;
  void chatRegister(QObject* context, RegisterDone done) override;

 private:
  VornApi& api_;
};

}  // namespace vorn::ui
