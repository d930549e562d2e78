// Scratch directories that XDG_RUNTIME_DIR or XDG_CACHE_HOME point at for the life of the
// object, so the UI's runtime directory or cache directory (<it>/vornvpn) is the test's own.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

namespace vorn::ui::test {

class ScratchXdgDir {
 public:
  explicit ScratchXdgDir(const char* variable) : variable_(variable), saved_(qgetenv(variable)) {
    qputenv(variable_, QFile::encodeName(dir_.path()));
  }
  ~ScratchXdgDir() { qputenv(variable_, saved_); }
  ScratchXdgDir(const ScratchXdgDir&) = delete;
  ScratchXdgDir& operator=(const ScratchXdgDir&) = delete;

  // A path below the directory the UI uses.
  QString filePath(const QString& name) const { return dir_.filePath(QStringLiteral("vornvpn/") + name); }
  QString path() const { return dir_.filePath(QStringLiteral("vornvpn")); }

 private:
  const char* variable_;
  QTemporaryDir dir_;
  QByteArray saved_;
};

class ScratchRuntimeDir : public ScratchXdgDir {
 public:
  ScratchRuntimeDir() : ScratchXdgDir("XDG_RUNTIME_DIR") {}
};

class ScratchCacheDir : public ScratchXdgDir {
 public:
  ScratchCacheDir() : ScratchXdgDir("XDG_CACHE_HOME") {}
};

}  // namespace vorn::ui::test
