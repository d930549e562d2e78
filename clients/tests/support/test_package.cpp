/*
 * Builds a minimal .deb in a temporary directory: a control file with the given version and one
 * filler file under /opt/vornvpn. dpkg-deb packs the tree, and the resulting file is read back as
 * bytes.
 */
#include "support/test_package.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace vorn::ui::test {
namespace {

bool write(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

}  // namespace

QByteArray debianPackage(const QString& version, qsizetype payload) {
  QTemporaryDir dir;
  const QString root = dir.filePath(QStringLiteral("root"));
  if (!QDir().mkpath(root + QStringLiteral("/DEBIAN")) || !QDir().mkpath(root + QStringLiteral("/opt/vornvpn"))) return {};
  const QByteArray control = "Package: vornvpn\nVersion: " + version.toUtf8() +
                             "\nArchitecture: all\nMaintainer: VornVPN tests <tests@vornvpn.invalid>\n"
                             "Description: test installer\n";
  if (!write(root + QStringLiteral("/DEBIAN/control"), control)) return {};
  if (!write(root + QStringLiteral("/opt/vornvpn/filler"), QByteArray(payload, 'x'))) return {};
  const QString out = dir.filePath(QStringLiteral("package.deb"));
  QProcess build;
  // -Znone keeps the members uncompressed, so the filler's size shows in the package size;
  // --root-owner-group records root as the owner of every file.
  build.start(QStringLiteral("dpkg-deb"),
              {QStringLiteral("-Znone"), QStringLiteral("--root-owner-group"), QStringLiteral("--build"), root, out});
  // Waits with no time limit; a crash or a nonzero exit counts as a failure.
  if (!build.waitForFinished(-1) || build.exitStatus() != QProcess::NormalExit || build.exitCode() != 0) return {};
  QFile f(out);
  // The file is read before `dir` goes out of scope and deletes the build tree.
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace vorn::ui::test
