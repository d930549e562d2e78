// The QML modules the screens import, and whether this machine has them. Debian packages
// each module on its own, so one can be missing where the rest is there; the start-up asks
// before it loads the screens. A missing module that every screen needs leaves a notice in
// the window in place of the screens; the one that only the video page needs leaves the rest
// of the screens working, with videos saying why they do not play. The modules that the
// imported ones import in turn are asked about first, each before the modules that need it:
// a module whose own import is missing fails to load as well, and the first one found
// missing is the one whose package to install.
#pragma once

#include <QQmlEngine>
#include <QString>
#include <QStringList>
#include <vector>

namespace vorn::ui {

struct QmlModule {
  QString name;
  // The Debian package that installs it (scripts/setup does).
  QString package;
  // Needed by the root screen; the others only by one page.
  bool required = true;
};

// Every module an import line of the screens' QML names, and every module those import in
// turn, each after the modules it needs.
const std::vector<QmlModule>& screenModules();
// The QML module the video page needs.
QString videoModule();

struct MissingModule {
  QmlModule module;
  // What the engine said when the module was imported.
  QString error;
};

// The modules of `modules` that `engine` cannot import, in their order.
std::vector<MissingModule> missingModules(QQmlEngine& engine, const std::vector<QmlModule>& modules);

}  // namespace vorn::ui
