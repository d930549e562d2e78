/*
 * Holds the process logger behind an atomic pointer and a level gate: set_logger publishes it once
 * under a mutex, dispatch reads it without locking and escapes each message before handing it on,
 * and reset_for_tests undoes both.
 */
#include "vorn/oslog/log.h"

#include <mutex>

#include "vorn/oslog/escape.h"

namespace vorn::log {
namespace detail {

// Starts at Off (0), and every Level value begins at 1, so nothing is enabled until set_max_level
// raises it.
std::atomic<int> g_max_level{static_cast<int>(LevelFilter::kOff)};

namespace {
// Installed once and then only read; the mutex orders installation against readers
// that arrive while it happens.
std::mutex g_install_mutex;
std::atomic<Logger*> g_logger{nullptr};
std::unique_ptr<Logger> g_owned;
}  // namespace

void dispatch(Level level, std::string_view target, const std::string& message) {
  // Acquire pairs with the release store in set_logger, so a logger seen here is fully built.
  Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr || !logger->enabled(level, target)) return;
  // Messages carry names that clients and peers chose: one message stays one line.
  if (oslog::needs_escape(message)) {
    // The Record only views its text, so the escaped copy has to outlive the log call.
    const std::string escaped = oslog::escape_line(message);
    logger->log(Record{level, target, escaped});
    return;
  }
  logger->log(Record{level, target, message});
}

}  // namespace detail

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kError: return "ERROR";
    case Level::kWarn: return "WARN";
    case Level::kInfo: return "INFO";
    case Level::kDebug: return "DEBUG";
    case Level::kTrace: return "TRACE";
  }
  return "INFO";
}

std::string SetLoggerError::to_string() const {
  return "attempted to set a logger after the logging system was already initialized";
}

Result<void, SetLoggerError> set_logger(std::unique_ptr<Logger> logger) {
  std::lock_guard lock(detail::g_install_mutex);
  if (detail::g_logger.load(std::memory_order_acquire) != nullptr) return err(SetLoggerError{});
  detail::g_owned = std::move(logger);
  detail::g_logger.store(detail::g_owned.get(), std::memory_order_release);
  return {};
}

void set_max_level(LevelFilter filter) {
  detail::g_max_level.store(static_cast<int>(filter), std::memory_order_relaxed);
}

void reset_for_tests() {
  std::lock_guard lock(detail::g_install_mutex);
  // The level goes to Off first so new statements stop before the logger is cleared and then
  // destroyed.
  detail::g_max_level.store(static_cast<int>(LevelFilter::kOff), std::memory_order_relaxed);
  detail::g_logger.store(nullptr, std::memory_order_release);
  detail::g_owned.reset();
}

}  // namespace vorn::log
