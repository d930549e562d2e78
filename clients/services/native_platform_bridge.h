// What the host platform gives the UI outside the API facade. Here: the keychain item of the
// secure device identifier, read and written over the host's channel
// "com.vornvpn.app/native_platform" (account "secure_id", service "com.dorvex.vpn1").
#pragma once

#include <QString>
#include <functional>
#include <optional>

#include "vorn/result.h"
#include "vorn_vpn_kit/method_invoker.h"

namespace vorn::ui {

class NativePlatformBridge {
 public:
  static constexpr auto kChannel = "com.vornvpn.app/native_platform";
  static constexpr auto kSecureIdKey = "secure_id";
  static constexpr auto kKeychainService = "com.dorvex.vpn1";

  using ReadDone = std::function<void(Result<std::optional<QString>, QString>)>;
  using WriteDone = std::function<void(Result<void, QString>)>;

  explicit NativePlatformBridge(MethodInvoker& channel) : channel_(channel) {}

  // The stored identifier, or none; a failing channel is passed on.
  void keychainRead(ReadDone done);
  void keychainWrite(const QString& value, WriteDone done);

 private:
  MethodInvoker& channel_;
};

}  // namespace vorn::ui
