/*
 * Shell-script stubs live in a temporary directory that is put into PATH, and the old PATH is
 * restored on destruction. The file also provides a check of whether a pid still runs.
 */
#include "support/stub_tools.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QStringList>

namespace vorn::ui::test {

StubTools::StubTools(Path path) : saved_path_(qgetenv("PATH")) {
  QByteArray value = QFile::encodeName(dir_.path());
  // With PATH "/usr/bin" this gives "<dir>:/usr/bin"; with Path::only, PATH is the directory
  // alone.
  if (path == Path::first) value += ':' + saved_path_;
  qputenv("PATH", value);
}

StubTools::~StubTools() {
  qputenv("PATH", saved_path_);
}

void StubTools::add(const QString& name, const QByteArray& body) {
  QFile file(dir_.filePath(name));
  // If the open fails, the test fails and no stub is written.
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write("#!/bin/sh\n" + body);
  file.close();
  file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void StubTools::addRecorder(const QString& name) {
  add(name, "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + QFile::encodeName(record(name)) + "'; done\n");
}

QString StubTools::record(const QString& name) const {
  return dir_.filePath(name + QStringLiteral(".record"));
}

QStringList StubTools::recorded(const QString& name) const {
  QFile file(record(name));
  if (!file.open(QIODevice::ReadOnly)) return {};
  // Empty parts are dropped, so the newline after the last argument adds nothing, and an empty
  // argument leaves no line at all.
  return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool processRuns(const QByteArray& pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(QString::fromLatin1(pid.trimmed())));
  if (!stat.open(QIODevice::ReadOnly)) return false;
  // "pid (name) state ...": the state follows the last parenthesis.
  const QByteArray line = stat.readAll();
  const qsizetype end = line.lastIndexOf(')');
  // For "123 (sh) S ...", the ')' is at index 7 and the state 'S' is at index 9; a pid with no
  // /proc entry has already returned false.
  return end >= 0 && line.size() > end + 2 && line[end + 2] != 'Z';
}

}  // namespace vorn::ui::test
