/*
 * Forwards the static Logger calls to one LogCollector. An installed collector is used when one is
 * set; otherwise a built-in collector is created on first use and kept for the life of the
 * process.
 */
#include "vorn_vpn_kit/src/utils/logger.h"

#include <atomic>

#include "vorn_vpn_kit/src/utils/process_object.h"

namespace vorn::ui {
namespace {

// Atomic, so that collector() on any thread sees the pointer stored by install(). An installed
// collector is not owned here.
std::atomic<LogCollector*> installed{nullptr};

LogCollector& builtIn() {
  // A function-local static, so the collector is created once, on the thread of the first call.
  static LogCollector* collector = makeProcessObject<LogCollector>();
  return *collector;
}

}  // namespace

LogCollector& Logger::collector() {
  // An installed collector takes precedence; installing nullptr makes the built-in one current
  // again.
  if (LogCollector* c = installed.load()) return *c;
  return builtIn();
}

void Logger::install(LogCollector* collector) {
  installed.store(collector);
}

void Logger::init(const QString& dir) {
  collector().setBaseDirectory(dir);
}

void Logger::i(const QString& message, const QString& tag) {
  collector().log(LogCollector::Level::info, message, tag);
}

void Logger::w(const QString& message, const QString& tag) {
  collector().log(LogCollector::Level::warn, message, tag);
}

void Logger::e(const QString& message, const QString& tag, const std::optional<QString>& error,
               const std::optional<QString>& stackTrace) {
  collector().log(LogCollector::Level::error, message, tag, error, stackTrace);
}

void Logger::enableLogCollection(std::function<void(bool)> done) {
  collector().enableCollection(std::move(done));
}

void Logger::getLogContent(std::function<void(QString)> done) {
  collector().readContent(std::move(done));
}

}  // namespace vorn::ui
