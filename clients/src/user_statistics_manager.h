// The device's statistics report: sent through the API facade (never another way) once at
// start-up and whenever the application goes to the background or comes back. The local
// service adds the VPN status and the node latencies before it forwards the report.
#pragma once

#include <QString>
#include <memory>
#include <optional>

#include "vorn/proto/VornAPI.pb.h"
#include "vorn/result.h"
#include "vorn_vpn_kit/src/device_info.h"
#include "vorn_vpn_kit/src/utils/app_version.h"

namespace vorn::ui {

class ApiState;
class VornApi;

struct StatisticsServices {
  VornApi& api;
  ApiState& state;
  // Facts about this machine; none: read from the system.
  std::optional<DeviceInfo> device;
};

class UserStatisticsManager {
 public:
  // Creates the one manager and sends the first report; a second call only warns.
  static void initialize(StatisticsServices services);
  static UserStatisticsManager* instance();
  // Drops the manager before the facade it reports through goes (the UI's end).
  static void shutdown();

  // Sends one report in the background; the caller does not wait for it.
  void sendOnce();
  // The report as it would leave now; fails without a current user.
  Result<vorn::UserStatisticsRequest, QString> buildReport() const;

 private:
  explicit UserStatisticsManager(StatisticsServices services);

  StatisticsServices services_;
  DeviceInfo device_;
  std::optional<PackageInfo> package_;
};

}  // namespace vorn::ui
