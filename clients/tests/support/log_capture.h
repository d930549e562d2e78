// Puts a collector in place of the process-wide one for the life of a test and keeps every
// line logged and every console output.
#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <vector>

#include "vorn_vpn_kit/src/utils/logger.h"

namespace vorn::ui::test {

struct LogLine {
  LogCollector::Level level;
  QString tag;
  QString message;
};

class LogCapture {
 public:
  explicit LogCapture(LoggerSettings settings = {}, std::unique_ptr<LogFile> file = {});
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  LogCollector& collector() { return *collector_; }
  const std::vector<LogLine>& lines() const { return lines_; }
  const QStringList& console() const { return console_; }
  // How many lines carried exactly this message.
  int count(const QString& message) const;
  bool has(const QString& message) const { return count(message) > 0; }
  // The messages logged with this tag, in order.
  QStringList messages(const QString& tag) const;
  // The messages logged from line `from` on (at one level only, when given).
  QStringList messagesSince(std::size_t from, std::optional<LogCollector::Level> level = std::nullopt) const;

 private:
  std::vector<LogLine> lines_;
  QStringList console_;
  std::unique_ptr<LogCollector> collector_;
};

}  // namespace vorn::ui::test
