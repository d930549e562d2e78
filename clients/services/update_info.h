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

// Why a download of the installer ended without opening it. The text is for the log and, for
// `failed`, for the failure dialog.
struct UpdateFailure {
  enum class Kind {
    failed,        // the download, the checks or the opening: the failure dialog says why
    noSigningKey,  // this build carries no key to verify an installer; nothing was downloaded
    oldInstaller,  // the earlier installer could not be deleted; the download never began
  };
  Kind kind = Kind::failed;
  QString text;

  UpdateFailure() = default;
  UpdateFailure(Kind kind, QString text) : kind(kind), text(std::move(text)) {}
  // A plain text is a failure the dialog shows.
  UpdateFailure(QString text) : text(std::move(text)) {}  // NOLINT(google-explicit-constructor)
};

struct UpdateCheckResult {
  std::optional<UpdateInfo> info;  // only when the server's version is newer than ours
  bool reachedServer = false;      // the server gave a usable answer, with or without an update
  int attemptsUsed = 0;
  std::optional<QString> remoteVersion;
};

}  // namespace vorn::ui
