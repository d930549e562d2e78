#include "vorn_vpn_kit/src/utils/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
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
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) {
    outcome = err(fileReason(clean, errno));
  }
  ::close(fd);
  return outcome;
}

Result<void, QString> ensurePrivateDirectory(const QString& path) {
  if (auto made = createMissingDirectories(path); !made) return made;
  const QString clean = QDir::cleanPath(path);
  const QByteArray native = QFile::encodeName(clean);
  struct stat st {};
  if (::stat(native.constData(), &st) != 0) return err(fileError(clean, errno));
  if (!S_ISDIR(st.st_mode)) return err(fileError(clean, ENOTDIR));
  if ((st.st_mode & 07777) != 0700 && ::chmod(native.constData(), 0700) != 0) return err(fileError(clean, errno));
  return {};
}

Result<void, QString> writeAll(int fd, const QByteArray& bytes, const QString& path) {
  return logged(writeAllFor(fd, bytes, path));
}

Result<void, Reason> writeFileAtomicallyFor(const QString& path, const QByteArray& bytes) {
  // One fixed temporary name per file: saves of one file are serialised by their owner, and
  // a temporary left by a crash is simply overwritten by the next save.
  const QString temp = path + QStringLiteral(".tmp");
  const QByteArray native_temp = QFile::encodeName(temp);
  const int fd = ::open(native_temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return err(fileReason(temp, errno));
  auto fail = [&](Reason reason) -> Result<void, Reason> {
    ::close(fd);
    ::unlink(native_temp.constData());
    return err(std::move(reason));
  };
  if (::fchmod(fd, 0600) != 0) return fail(fileReason(temp, errno));
  if (auto written = writeAllFor(fd, bytes, temp); !written) return fail(written.error());
  if (::fsync(fd) != 0) return fail(fileReason(temp, errno));
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(native_temp.constData());
    return err(fileReason(temp, e));
  }
  const QByteArray native = QFile::encodeName(path);
  if (::rename(native_temp.constData(), native.constData()) != 0) {
    const int e = errno;
    ::unlink(native_temp.constData());
    return err(fileReason(path, e));
  }
  // The rename itself becomes durable with the directory.
  const QByteArray dir = QFile::encodeName(QFileInfo(path).absolutePath());
  if (const int dfd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<void, QString> writeFileAtomically(const QString& path, const QByteArray& bytes) {
  return logged(writeFileAtomicallyFor(path, bytes));
}

}  // namespace vorn::ui
