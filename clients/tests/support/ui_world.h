// The UI core's surroundings for one test: a scratch application-support directory, an open
// settings store, the observable API state, the keychain channel double, and VPN control's
// switches recorded. `restart()` plays a new run of the application over the same files and
// keychain.
#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

#include "services/native_platform_bridge.h"
#include "services/platform_utils.h"
#include "src/user.h"
#include "support/fake_keychain_channel.h"
#include "support/log_capture.h"
#include "vorn_vpn_kit/src/api_state.h"
#include "vorn_vpn_kit/src/utils/global_storage.h"
#include "vorn_vpn_kit/vpn_switches.h"

namespace vorn::ui::test {

class RecordingVpnSwitches final : public VpnSwitches {
 public:
  void setFastestMode(bool enabled) override { calls.append(QStringLiteral("setFastestMode:%1").arg(enabled)); }
  void setClusterEnabled(bool enabled) override { calls.append(QStringLiteral("setClusterEnabled:%1").arg(enabled)); }
  QStringList calls;
};

class UiWorld {
 public:
  // The keychain goes over `keychainChannel` when given, else over the `keychain` double.
  explicit UiWorld(MethodInvoker* keychainChannel = nullptr);
  ~UiWorld();

  QString support() const { return scratch_.path() + QStringLiteral("/vornvpn"); }
  QString settingsDir() const;
  QString nodeFile() const;

  UserServices services();
  // User state hands its switches to `switches` instead of recording them in `vpn`.
  void useVpnSwitches(VpnSwitches& switches) { switches_ = &switches; }
  // User::initialize, waited for; null when it failed.
  std::unique_ptr<User> startUser();
  // Everything but the files and the keychain goes, and comes back as at a new start.
  void restart();

  LogCapture& log() { return *log_; }
  GlobalStorage& storage() { return *storage_; }
  ApiState& api() { return *api_; }
  FakeKeychainChannel keychain;
  RecordingVpnSwitches vpn;

 private:
  void open();

  MethodInvoker* keychain_channel_;
  VpnSwitches* switches_ = nullptr;
  QTemporaryDir scratch_;
  std::unique_ptr<LogCapture> log_;
  std::unique_ptr<GlobalStorage> storage_;
  std::unique_ptr<ApiState> api_;
  std::unique_ptr<NativePlatformBridge> bridge_;
  std::unique_ptr<PlatformUtils> platform_;
};

}  // namespace vorn::ui::test
