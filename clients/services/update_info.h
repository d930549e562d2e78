// What the update endpoint answers and what a bounded lookup found: the values the update
// checker hands to the screens.
#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>

#include "vorn/result.h"

namespace vorn::ui {

struct UpdateInfo {
  QString version;
  QString changelog;
  QString url;
  bool forceUpdate = false;

  // A missing or null key takes its default; a value of another type is an error.
  static Result<UpdateInfo, QString> fromJson(const QJsonObject& json);
};

struct UpdateCheckResult {
  std::optional<UpdateInfo> info;  // only when the server's version is newer than ours
  bool reachedServer = false;      // the server gave a usable answer, with or without an update
  int attemptsUsed = 0;
  std::optional<QString> remoteVersion;
};

}  // namespace vorn::ui
