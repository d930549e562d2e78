/*
 * Implements LogFile over a raw POSIX descriptor opened in append mode, so each write lands at the
 * current end of the file. open closes any earlier descriptor first, append fails until an open
 * succeeds, and the destructor closes whatever is still open.
 */
#include "vorn_vpn_kit/src/utils/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>

#include "vorn_vpn_kit/src/utils/private_files.h"

namespace vorn::ui {
namespace {

class AppendingLogFile final : public LogFile {
 public:
  ~AppendingLogFile() override { close(); }

  Result<void, QString> open(const QString& path) override {
    close();
    const QByteArray native = QFile::encodeName(path);
    // O_CLOEXEC keeps the descriptor out of child processes; the 0600 mode applies only when the
    // file is created.
    fd_ = ::open(native.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return err(fileError(path, errno));
    path_ = path;
    return {};
  }

  Result<void, QString> append(const QByteArray& bytes) override {
    if (fd_ < 0) return err(QStringLiteral("log file not open"));
    return writeAll(fd_, bytes, path_);
  }

  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  QString path_;
};

}  // namespace

std::unique_ptr<LogFile> makeAppendingLogFile() {
  return std::make_unique<AppendingLogFile>();
}

}  // namespace vorn::ui
