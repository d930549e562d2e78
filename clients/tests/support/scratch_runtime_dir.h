// A scratch directory that XDG_RUNTIME_DIR points at for the life of the object, so the UI's
// runtime directory (<it>/vornvpn) is the test's own.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

namespace vorn::ui::test {

class ScratchRuntimeDir {
 public:
  ScratchRuntimeDir() : saved_(qgetenv("XDG_RUNTIME_DIR")) {
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir_.path()));
  }
  ~ScratchRuntimeDir() { qputenv("XDG_RUNTIME_DIR", saved_); }
  ScratchRuntimeDir(const ScratchRuntimeDir&) = delete;
  ScratchRuntimeDir& operator=(const ScratchRuntimeDir&) = delete;

  // A path below the runtime directory the UI uses.
  QString filePath(const QString& name) const { return dir_.filePath(QStringLiteral("vornvpn/") + name); }
  QString path() const { return dir_.filePath(QStringLiteral("vornvpn")); }

 private:
  QTemporaryDir dir_;
  QByteArray saved_;
};

}  // namespace vorn::ui::test
