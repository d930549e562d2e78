// Where the UI keeps its files. <support> stands for macOS's Application Support directory:
// $XDG_DATA_HOME/vornvpn (~/.local/share/vornvpn without it).
#pragma once

#include <QString>

namespace vorn::ui {

struct AppPaths {
  // <support>
  static QString supportDirectory();
  // <support>/VornVPN: the settings store and the current-node file.
  static QString settingsDirectory(const QString& support);
  // <support>/VornVPN/currentNodeWithReason.bin
  static QString nodeFile(const QString& support);
};

}  // namespace vorn::ui
