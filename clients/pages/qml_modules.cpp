/*
 * Lists the QML modules the screens import, each with its package, and probes a QML engine for
 * them. The probe compiles a one-line component that imports the module. screenModules builds the
 * list once and returns the same vector on every call. missingModules walks any list in the given
 * order and collects each module whose probe fails, with the engine's error folded onto one line.
 */
#include "pages/qml_modules.h"

#include <QQmlComponent>

namespace vorn::ui {

const std::vector<QmlModule>& screenModules() {
  // Built on the first call and kept for the process. QtMultimedia is the only entry with required
  // set to false.
  static const std::vector<QmlModule> modules{
      // What QtQml imports.
      {QStringLiteral("QtQml.WorkerScript"), QStringLiteral("qml6-module-qtqml-workerscript"), true},
      {QStringLiteral("QtQml.Models"), QStringLiteral("qml6-module-qtqml-models"), true},
      {QStringLiteral("QtQml"), QStringLiteral("qml6-module-qtqml"), true},
      {QStringLiteral("QtQuick"), QStringLiteral("qml6-module-qtquick"), true},
      {QStringLiteral("QtQuick.Window"), QStringLiteral("qml6-module-qtquick-window"), true},
      // What the controls are made of.
      {QStringLiteral("QtQuick.Templates"), QStringLiteral("qml6-module-qtquick-templates"), true},
      {QStringLiteral("QtQuick.Controls.impl"), QStringLiteral("qml6-module-qtquick-controls"), true},
      {QStringLiteral("QtQuick.Controls.Basic"), QStringLiteral("qml6-module-qtquick-controls"), true},
      {QStringLiteral("QtQuick.Controls"), QStringLiteral("qml6-module-qtquick-controls"), true},
      {QStringLiteral("QtQuick.Controls.Material.impl"), QStringLiteral("qml6-module-qtquick-controls"), true},
      {QStringLiteral("QtQuick.Controls.Material"), QStringLiteral("qml6-module-qtquick-controls"), true},
      {QStringLiteral("QtQuick.Layouts"), QStringLiteral("qml6-module-qtquick-layouts"), true},
      {QStringLiteral("QtMultimedia"), QStringLiteral("qml6-module-qtmultimedia"), false},
  };
  return modules;
}

QString videoModule() { return QStringLiteral("QtMultimedia"); }

std::vector<MissingModule> missingModules(QQmlEngine& engine, const std::vector<QmlModule>& modules) {
  std::vector<MissingModule> missing;
  for (const QmlModule& module : modules) {
    // An import alone compiles only where the module and everything it imports in turn
    // (its style, its plugin) is there.
    QQmlComponent probe(&engine);
    QByteArray source = "import QtQml\n";
    // Every probe already imports QtQml so that QtObject resolves, which is why the QtQml entry
    // adds no second import line.
    if (module.name != QLatin1String("QtQml")) source += "import " + module.name.toUtf8() + "\n";
    // Each module gets its own probe URL, so errors from different probes can be told apart.
    probe.setData(source + "QtObject {}\n", QUrl(QStringLiteral("qrc:/vorn/probes/%1.qml").arg(module.name)));
    // A multi-line engine error becomes one line, so two errors "a" and "b" read "a; b".
    if (probe.isError()) missing.push_back({module, probe.errorString().trimmed().replace(QLatin1Char('\n'), QStringLiteral("; "))});
  }
  return missing;
}

}  // namespace vorn::ui
