// Why the tunnel failed or stopped, as a screen says it. The host reports the tunnel's end in
// its own English words (the provider's and the tunnel manager's texts); the ones this
// application writes itself are recognised and said in the user's language, anything else
// (the engine's own text, a system's description) is shown as it came.
#pragma once

#include <QString>

#include "vorn_vpn_kit/src/utils/reason.h"

namespace vorn::ui {

struct VpnErrorReason {
  Reason reason;
  // The reason names a cause of this machine (a folder that cannot be written, a lost
  // interface), so security software is not the suspect to point at.
  bool local = false;
};

VpnErrorReason vpnErrorReason(const QString& errorDetail);

}  // namespace vorn::ui
