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
  if (auto made = createMissing(path); !made) return made;
  const QString clean = QDir::cleanPath(path);
  const QVariantMap args{{QStringLiteral("path"), clean}};
  // Opened without following a link, so that what is checked and changed is the directory
  // itself and not whatever a link in its place points at.
  const int fd = ::open(QFile::encodeName(clean).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return err(Reason(QStringLiteral("reason_notAFolder"), args, clean + QStringLiteral(": not a directory")));
    }
    return err(fileReason(clean, errno));
  }
  struct stat st {};
  Result<void, Reason> outcome;
  if (::fstat(fd, &st) != 0) {
    outcome = err(fileReason(clean, errno));
  } else if (st.st_uid != ::geteuid()) {
    outcome = err(Reason(QStringLiteral("reason_foreignFolder"), args,
                         clean + QStringLiteral(": owned by uid %1").arg(st.st_uid)));
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    // Exactly 0700: one that we may not enter or write (0555) is repaired as well.
    outcome = err(fileReason(clean, errno));
  }
  ::close(fd);
  return outcome;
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
