// Where the UI keeps its files. <support> stands for macOS's Application Support directory:
// $XDG_DATA_HOME/vornvpn (~/.local/share/vornvpn without it). Large files (the update's
// installer, the chat's media) go to <cache>, $XDG_CACHE_HOME/vornvpn (~/.cache/vornvpn
// without it): on disk, where the runtime directory is often a small tmpfs held in memory.
#pragma once

#include <QString>

#include "vorn/result.h"
#include "vorn_vpn_kit/src/utils/reason.h"

namespace vorn::ui {

struct AppPaths {
  // <support>
  static QString supportDirectory();
  // <support>/VornVPN: the settings store and the current-node file.
  static QString settingsDirectory(const QString& support);
  // <support>/VornVPN/currentNodeWithReason.bin
  static QString nodeFile(const QString& support);

  // <cache>, created 0700 when missing. One that is there (the host made it at start, or an
  // earlier version left it open to others) is ours to keep private: a real directory of this user (not a symbolic link) is made 0700 if it was open
  // to others; another user's directory, or anything else in its place, is never written to.
  // The reason says what is wrong.
  static Result<QString, Reason> cacheDirectory();
};

}  // namespace vorn::ui
