// The sink of the UI's analytics events. Events never leave the machine: each one is only
// written to the log.
#pragma once

#include <QString>
#include <QVariant>
#include <optional>
#include <utility>
#include <vector>

namespace vorn::ui {

class AppAnalytics {
 public:
  // Named values in the order they were given.
  using Parameters = std::vector<std::pair<QString, QVariant>>;

  static AppAnalytics& instance();

  // "EVENT: <name>, params: {<key>: <value>, ...}", or "params: null" without parameters.
  void logEvent(const QString& name, const std::optional<Parameters>& parameters = std::nullopt);
};

}  // namespace vorn::ui
