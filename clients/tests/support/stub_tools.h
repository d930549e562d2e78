// Stand-ins for the system tools the UI runs (xdg-open, ip, ffmpegthumbnailer, ...): small
// shell scripts in a scratch directory that goes first in PATH for the life of the object.
// With `only`, PATH holds nothing else, so every tool without a stub is missing.
#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace vorn::ui::test {

class StubTools {
 public:
  enum class Path { first, only };
  explicit StubTools(Path path = Path::first);
  ~StubTools();
  StubTools(const StubTools&) = delete;
  StubTools& operator=(const StubTools&) = delete;

  // Writes an executable `name` whose body follows "#!/bin/sh".
  void add(const QString& name, const QByteArray& body);
  // A stub that appends each argument it gets, one per line, to record(name).
  void addRecorder(const QString& name);
  QString record(const QString& name) const;
  // The lines recorded so far.
  QStringList recorded(const QString& name) const;
  QString dir() const { return dir_.path(); }

 private:
  QTemporaryDir dir_;
  QByteArray saved_path_;
};

// Whether the process runs (a zombie waiting for its parent counts as gone).
bool processRuns(const QByteArray& pid);

}  // namespace vorn::ui::test
