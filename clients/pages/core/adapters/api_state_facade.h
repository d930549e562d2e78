// The half of the API facade that the UI core already holds: the client configuration and
// the node list, from `ApiState`. The facade over the IPC client derives from this and adds
// the calls to the local service.
#pragma once

#include "pages/core/api_facade.h"

namespace vorn::ui {

class ApiState;

class ApiStateFacade : public ApiFacade {
  Q_OBJECT

 public:
  explicit ApiStateFacade(ApiState& state, QObject* parent = nullptr);

  const std::optional<vorn::ClientConfigResponse>& config() override;
  const std::optional<vorn::VpnNodesResponse>& nodes() override;

 private:
  ApiState& state_;
};

}  // namespace vorn::ui
