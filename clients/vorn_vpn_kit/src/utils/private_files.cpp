#include "vorn_vpn_kit/src/utils/private_files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include "vorn/file_io.h"

namespace vorn::ui {

QString fileError(const QString& path, int error_number) { return fileReason(path, error_number).log; }

namespace {

template <class T>
Result<T, QString> logged(Result<T, Reason> result) {
  if (!result) return err(result.error().log);
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

Result<void, Reason> createMissing(const QString& path) {
  const QString clean = QDir::cleanPath(path);
  QStringList missing;
  for (QString dir = clean; !dir.isEmpty() && !QFileInfo::exists(dir);) {
    missing.prepend(dir);
    const QString parent = QFileInfo(dir).path();
    if (parent == dir) break;
    dir = parent;
  }
  for (const QString& dir : missing) {
    const QByteArray native = QFile::encodeName(dir);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) return err(fileReason(dir, errno));
  }
  return {};
}

Result<void, Reason> writeAllFor(int fd, const QByteArray& bytes, const QString& path) {
  const char* data = bytes.constData();
  qsizetype left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(fileReason(path, errno));
    }
    data += n;
    left -= n;
  }
  return {};
}

// Temporary names are drawn at random, one of 62^6 for a file; a folder where this many are all
// taken is given up on.
constexpr int kTemporaryAttempts = 64;

// ".<name>.XXXXXX" in the same directory, within the 255 bytes a name may have: a long name is
// cut at a character's start.
QByteArray temporaryName(const QByteArray& name) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr qsizetype kNameMax = NAME_MAX;
  constexpr qsizetype kRandom = 6;
  qsizetype keep = std::min(name.size(), kNameMax - kRandom - 2);
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  QByteArray temp = '.' + name.left(keep) + '.';
  for (qsizetype i = 0; i < kRandom; ++i) temp += kAlphabet[QRandomGenerator::global()->bounded(62)];
  return temp;
}

}  // namespace

Result<void, QString> createMissingDirectories(const QString& path) { return logged(createMissing(path)); }

Result<void, Reason> makePrivateDirectory(const QString& path) {
  auto made = make_private_directory(QFile::encodeName(path).toStdString());
  if (made) return {};
  const DirectoryRefusal& refusal = made.error();
  const QString at = QFile::decodeName(refusal.path.c_str());
  const QString log = QString::fromStdString(refusal.message());
  const QVariantMap args{{QStringLiteral("path"), at}};
  switch (refusal.kind) {
    case DirectoryRefusal::Kind::kNotADirectory: return err(Reason(QStringLiteral("reason_notAFolder"), args, log));
    case DirectoryRefusal::Kind::kOtherOwner: return err(Reason(QStringLiteral("reason_foreignFolder"), args, log));
    case DirectoryRefusal::Kind::kOpenToOthers: return err(Reason(QStringLiteral("reason_openFolder"), args, log));
    case DirectoryRefusal::Kind::kSystemError: break;
  }
  return err(fileReason(at, refusal.error.value()));
}

Result<void, QString> ensurePrivateDirectory(const QString& path) { return logged(makePrivateDirectory(path)); }

Result<void, QString> writeAll(int fd, const QByteArray& bytes, const QString& path) {
  return logged(writeAllFor(fd, bytes, path));
}

Result<void, Reason> writeFileAtomicallyFor(const QString& path, const QByteArray& bytes, FileAccess access) {
  const QFileInfo info(path);
  const QByteArray name = QFile::encodeName(info.fileName());
  if (name.isEmpty()) return err(fileReason(path, EISDIR));
  const QByteArray folder = QFile::encodeName(info.absolutePath());
  int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that may be written but not listed (a drop folder) is held without reading it;
  // only the flush of its entry is then left out.
  if (dir < 0 && errno == EACCES) dir = ::open(folder.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return err(fileReason(path, errno));

  // What is there now decides the new file's permissions when it is the user's.
  struct stat replaced {};
  const bool replacing =
      ::fstatat(dir, name.constData(), &replaced, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(replaced.st_mode);
  // A name of our own beside the file, made with O_EXCL so that nothing that is there, a
  // file of the user's or a planted link, is ever opened, truncated or written through.
  QByteArray temp;
  int fd = -1;
  for (int attempt = 0; attempt < kTemporaryAttempts && fd < 0; ++attempt) {
    temp = temporaryName(name);
    fd = ::openat(dir, temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  access == FileAccess::ownerOnly ? 0600 : 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    const int e = errno;
    ::close(dir);
    return err(fileReason(path, e));
  }
  auto fail = [&](Reason why) -> Result<void, Reason> {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dir, temp.constData(), 0);
    ::close(dir);
    return err(std::move(why));
  };
  // 0600 whatever the umask; a file of the user's keeps who may read and write it (a new one
  // gets what the umask gives, as the user's other files do), but what came from elsewhere is
  // never made executable.
  if (access == FileAccess::ownerOnly && ::fchmod(fd, 0600) != 0) return fail(fileReason(path, errno));
  if (access == FileAccess::asReplaced && replacing && ::fchmod(fd, replaced.st_mode & 0666) != 0) {
    return fail(fileReason(path, errno));
  }
  if (auto written = writeAllFor(fd, bytes, path); !written) return fail(written.error());
  if (::fsync(fd) != 0) return fail(fileReason(path, errno));
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(fileReason(path, errno));
  if (::renameat(dir, temp.constData(), dir, name.constData()) != 0) return fail(fileReason(path, errno));
  // The rename itself becomes durable with the directory.
  ::fsync(dir);
  ::close(dir);
  return {};
}

Result<void, QString> writeFileAtomically(const QString& path, const QByteArray& bytes) {
  return logged(writeFileAtomicallyFor(path, bytes));
}

}  // namespace vorn::ui
