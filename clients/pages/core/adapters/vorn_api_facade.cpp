/*
 * Passes the screens' notifications and requests on to VornApi. Its observable configuration and
 * node list come from the API's ApiState through the base class, and its chat pushes are relayed
 * as chatPush without their content.
 */
#include "pages/core/adapters/vorn_api_facade.h"

#include "src/user_statistics_manager.h"
#include "vorn_vpn_kit/src/vorn_api.h"

namespace vorn::ui {

// The base class is built on the API's state object, which supplies config and nodes.
VornApiFacade::VornApiFacade(VornApi& api, QObject* parent) : ApiStateFacade(*api.state(), parent), api_(api) {
  connect(&api_, &VornApi::chatPushReceived, this, &ApiFacade::chatPush);
}

void VornApiFacade::onForeground() { api_.onForeground(); }
void VornApiFacade::notifyNetworkChange() { api_.notifyNetworkChange(); }
void VornApiFacade::requestSpeedTest() { api_.requestSpeedTest(); }

void VornApiFacade::updateVpnStatus(bool connected, const QString& nodeIp, const QString& nodeCountry,
                                    const QString& nodeName) {
  api_.updateVpnStatus(connected, nodeIp, nodeCountry, nodeName);
}

void VornApiFacade::sendStatisticsOnce() {
  // When no statistics manager exists yet, the call does nothing and reports no error.
  if (UserStatisticsManager* statistics = UserStatisticsManager::instance()) statistics->sendOnce();
}

void VornApiFacade::dispose() { api_.dispose(); }

void VornApiFacade::chatRegister(QObject* context, RegisterDone done) {
  // The empty QString is the user id, which only asks whether this device is registered.
  api_.chatRegister(QString(), context, std::move(done));
}

}  // namespace vorn::ui
