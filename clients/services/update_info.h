// What the update endpoint answers and what a bounded lookup found: the values the update
// checker hands to the screens.
#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>

#include "vorn/result.h"
#include "vorn_vpn_kit/src/utils/reason.h"

namespace vorn::ui {

struct UpdateInfo {
  QString version;
  QString changelog;
  QString url;
  bool forceUpdate = false;

  // A missing or null key takes its default; a value of another type is an error.
  static Result<UpdateInfo, QString> fromJson(const QJsonObject& json);
};

// Why a download of the installer ended without opening it. The reason is what the failure
// dialog says (for `failed`) and what the log keeps.
struct UpdateFailure {
  enum class Kind {
    failed,        // the download, the checks or the opening: the failure dialog says why
    noSigningKey,  // this build carries no key to verify an installer; nothing was downloaded
    oldInstaller,  // the earlier installer could not be deleted; the download never began
  };
  Kind kind = Kind::failed;
  Reason reason;

  UpdateFailure() = default;
  UpdateFailure(Kind kind, Reason reason) : kind(kind), reason(std::move(reason)) {}
  // A reason alone is a failure the dialog shows.
  UpdateFailure(Reason reason) : reason(std::move(reason)) {}  // NOLINT(google-explicit-constructor)
};

// The reasons the installer's download, checks and opening end with, shared by the checker
// and whatever shows one of them.
struct UpdateReasons {
  static Reason notHttps(const QString& url);
  static Reason noSigningKey();
  static Reason oldInstaller(const QString& path);
  // The installer, or its signature, is larger than it may be.
  static Reason tooLarge();
  static Reason writeFailed(const QString& detail);
  static Reason insecureRedirect();
  static Reason httpStatus(int status);
  static Reason signatureDownload(Reason cause);
  static Reason unreadable();
  static Reason badSignature();
  static Reason versionUnreadable(const QString& detail);
  // The package's own version is not the one offered.
  static Reason versionMismatch(const QString& version, const QString& offered);
  static Reason notNewer(const QString& version, const QString& current);
};

struct UpdateCheckResult {
  std::optional<UpdateInfo> info;  // only when the server's version is newer than ours
  bool reachedServer = false;      // the server gave a usable answer, with or without an update
  int attemptsUsed = 0;
  std::optional<QString> remoteVersion;
};

}  // namespace vorn::ui
