// The settings store as the settings panel uses it: one boolean key read and written.
#pragma once

#include <QString>
#include <functional>
#include <optional>

#include "vorn/result.h"

namespace vorn::ui {

class SettingsStore {
 public:
  static constexpr auto kLogCollectionEnabled = "log_collection_enabled";

  virtual ~SettingsStore() = default;
  // None when the key is absent or holds another type.
  virtual std::optional<bool> readBool(const QString& key) const = 0;
  // Visible to readBool at once; `done` hears when the value has reached the disk.
  virtual void writeBool(const QString& key, bool value, std::function<void(Result<void, QString>)> done) = 0;
};

}  // namespace vorn::ui
