// The log file as the logger's sink sees it: opened for appending, written in batches,
// closed and opened again after a failed write. Only the logger's background thread uses
// it, one call at a time.
#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

#include "vorn/result.h"

namespace vorn::ui {

class LogFile {
 public:
  virtual ~LogFile() = default;
  // Opens `path` for appending, creating it with mode 0600 when it is missing.
  virtual Result<void, QString> open(const QString& path) = 0;
  // Appends the bytes and hands them to the file system before it returns.
  virtual Result<void, QString> append(const QByteArray& bytes) = 0;
  virtual void close() = 0;
};

std::unique_ptr<LogFile> makeAppendingLogFile();

}  // namespace vorn::ui
