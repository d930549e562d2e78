/*
 * Passes ApiState's configuration and node list through the ApiFacade interface and re-emits its
 * change signals. Only a reference is held, so the ApiState must outlive this object.
 */
#include "pages/core/adapters/api_state_facade.h"

#include "vorn_vpn_kit/src/api_state.h"

namespace vorn::ui {

ApiStateFacade::ApiStateFacade(ApiState& state, QObject* parent) : ApiFacade(parent), state_(state) {
  connect(&state_, &ApiState::configChanged, this, &ApiFacade::configChanged);
  connect(&state_, &ApiState::nodesChanged, this, &ApiFacade::nodesChanged);
}

const std::optional<vorn::ClientConfigResponse>& ApiStateFacade::config() { return state_.config(); }
const std::optional<vorn::VpnNodesResponse>& ApiStateFacade::nodes() { return state_.nodes(); }

}  // namespace vorn::ui
