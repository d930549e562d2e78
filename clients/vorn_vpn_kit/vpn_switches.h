// The two switches that user state hands to VPN control, which forwards them to a running
// tunnel. VPN control implements this; user state only calls it.
#pragma once

namespace vorn::ui {

class VpnSwitches {
 public:
  virtual ~VpnSwitches() = default;
  // Both return at once; a failure is VPN control's to log.
  virtual void setFastestMode(bool enabled) = 0;
  virtual void setClusterEnabled(bool enabled) = 0;
};

}  // namespace vorn::ui
