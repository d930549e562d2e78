// The secure identifier's rules on top of the keychain calls: it is kept in upper case, and a
// stored lower-case value is repaired once. Neither call fails: failures are logged and the
// caller goes on without the keychain.
#pragma once

#include <QString>
#include <functional>
#include <optional>

#include "services/native_platform_bridge.h"

namespace vorn::ui {

class PlatformUtils {
 public:
  explicit PlatformUtils(NativePlatformBridge& bridge) : bridge_(bridge) {}

  // The stored identifier in upper case, or none (nothing stored, empty, or unreadable).
  void getSecureId(std::function<void(std::optional<QString>)> done);
  // Stores the identifier in upper case; `done` runs whether or not that worked.
  void writeSecureIdToKeychain(const QString& id, std::function<void()> done = {});

 private:
  NativePlatformBridge& bridge_;
};

}  // namespace vorn::ui
