// A QML import directory with every module of this machine's Qt but one, mirrored by
// symbolic links: an engine that imports from it in place of Qt's own directory finds that
// module missing, as on a machine whose package for it is not installed.
#pragma once

#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QQmlEngine>
#include <QTemporaryDir>

namespace vorn::ui::test {

class ImportsWithout {
 public:
  // `module` as a path below Qt's QML directory: "QtMultimedia", "QtQuick/Layouts".
  explicit ImportsWithout(const QString& module) : qt_(QLibraryInfo::path(QLibraryInfo::QmlImportsPath)) {
    mirror(QString(), module);
  }

  // Call before the engine loads anything.
  void apply(QQmlEngine& engine) const {
    QStringList paths = engine.importPathList();
    for (QString& path : paths) {
      if (QDir(path) == QDir(qt_)) path = dir_.path();
    }
    engine.setImportPathList(paths);
  }

 private:
  void mirror(const QString& relative, const QString& hidden) {
    const QDir from(qt_ + QLatin1Char('/') + relative);
    QDir().mkpath(dir_.path() + QLatin1Char('/') + relative);
    for (const QString& name : from.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
      const QString path = relative.isEmpty() ? name : relative + QLatin1Char('/') + name;
      if (path == hidden) continue;
      if (hidden.startsWith(path + QLatin1Char('/'))) {
        mirror(path, hidden);
      } else {
        QFile::link(qt_ + QLatin1Char('/') + path, dir_.path() + QLatin1Char('/') + path);
      }
    }
  }

  QString qt_;
  QTemporaryDir dir_;
};

}  // namespace vorn::ui::test
