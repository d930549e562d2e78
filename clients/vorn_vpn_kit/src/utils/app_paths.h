// Where the UI keeps its files. <support> stands for macOS's Application Support directory:
// $XDG_DATA_HOME/vornvpn (~/.local/share/vornvpn without it). Large files (the update's
// installer, the chat's media) go to <cache>, $XDG_CACHE_HOME/vornvpn (~/.cache/vornvpn
// without it): on disk, where the runtime directory is often a small tmpfs held in memory.
#pragma once

#include <QString>

#include "vorn/result.h"

namespace vorn::ui {

struct AppPaths {
  // <support>
  static QString supportDirectory();
  // <support>/VornVPN: the settings store and the current-node file.
  static QString settingsDirectory(const QString& support);
  // <support>/VornVPN/currentNodeWithReason.bin
  static QString nodeFile(const QString& support);

  // <cache>, created 0700 when missing; one that exists must be a directory of ours that
  // only we can enter (not a symbolic link), so another user's directory in its place is
  // never written to. The error says what is wrong.
  static Result<QString, QString> cacheDirectory();
};

}  // namespace vorn::ui
