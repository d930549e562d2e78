// The UI's one logging facility. Warnings and errors always reach the console (standard
// error); once log collection is on, every line also goes to the log file. Each component
// logs with its own short tag ("USER", "API", "STORAGE", ...).
#pragma once

#include <QString>
#include <functional>
#include <optional>

#include "vorn_vpn_kit/src/utils/log_collector.h"

namespace vorn::ui {

class Logger {
 public:
  // The base directory of the log file (the application-support directory).
  static void init(const QString& dir);
  static void i(const QString& message, const QString& tag = {});
  static void w(const QString& message, const QString& tag = {});
  static void e(const QString& message, const QString& tag = {}, const std::optional<QString>& error = {},
                const std::optional<QString>& stackTrace = {});
  // Turns log collection on (there is no way back while the process runs); `done` learns
  // whether it is on.
  static void enableLogCollection(std::function<void(bool)> done = {});
  static void getLogContent(std::function<void(QString)> done);

  // The process-wide collector, created on first use on the application's thread.
  static LogCollector& collector();
  // Puts another collector in its place (tests); nullptr goes back to the built-in one.
  static void install(LogCollector* collector);
};

}  // namespace vorn::ui
