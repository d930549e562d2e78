/*
 * Relays the kit's status and error signals as VpnControl's; the reads and the toggle are inline
 * in the header.
 */
#include "pages/core/adapters/vpn_control_adapter.h"

namespace vorn::ui {

VpnControlAdapter::VpnControlAdapter(VornVpnKit& kit, QObject* parent) : VpnControl(parent), kit_(kit) {
  connect(&kit_, &VornVpnKit::statusChanged, this, &VpnControl::vpnStatusChanged);
  connect(&kit_, &VornVpnKit::errorChanged, this, &VpnControl::vpnErrorChanged);
}

}  // namespace vorn::ui
