// VPN control for the screens, in front of the UI core's `VornVpnKit`. Both signals pass on
// synchronously, so the screens' watchers run inside the code that sets a value, as effects
// do.
#pragma once

#include "pages/core/vpn_control.h"

namespace vorn::ui {

class VpnControlAdapter final : public VpnControl {
  Q_OBJECT

 public:
  explicit VpnControlAdapter(VornVpnKit& kit, QObject* parent = nullptr);

  VpnStatus vpnStatus() const override { return kit_.status(); }
  VpnError vpnError() const override { return kit_.error(); }
  void toggleVpn(const std::optional<QJsonObject>& config) override { kit_.toggleVpn(config); }

 private:
  VornVpnKit& kit_;
};

}  // namespace vorn::ui
