// The process-wide logging facade that code writes to: a level, a target (the component,
// never printed by our loggers) and a message built from a "{}" template. At most one
// `Logger` is installed per process; until then the maximum level is Off and nothing is
// formatted. The engine installs a logger that writes to the unified log (brimlet), the
// local service its own. A message reaches the logger with its control characters and the
// bytes that are not UTF-8 escaped (escape.h): one message is one line of text, whatever
// names it carries.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "vorn/format.h"
#include "vorn/result.h"

namespace vorn::log {

enum class Level { kError = 1, kWarn, kInfo, kDebug, kTrace };
enum class LevelFilter { kOff = 0, kError, kWarn, kInfo, kDebug, kTrace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(const Record& record) = 0;
  virtual void flush() = 0;
};

// Why a logger could not be installed.
struct SetLoggerError {
  std::string to_string() const;
};

// Installs the process logger; fails when one is installed already.
Result<void, SetLoggerError> set_logger(std::unique_ptr<Logger> logger);
void set_max_level(LevelFilter filter);

namespace detail {
extern std::atomic<int> g_max_level;
void dispatch(Level level, std::string_view target, const std::string& message);
}  // namespace detail

inline LevelFilter max_level() {
  return static_cast<LevelFilter>(detail::g_max_level.load(std::memory_order_relaxed));
}

// The cheap check every log statement makes before formatting anything.
inline bool enabled(Level level) {
  return static_cast<int>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

template <class... A>
void write(Level level, std::string_view target, std::string_view tpl, const A&... args) {
  if (!enabled(level)) return;
  detail::dispatch(level, target, vorn::format(tpl, args...));
}

// Removes the installed logger and sets the level to Off, so a test can install another.
void reset_for_tests();

}  // namespace vorn::log

// The statement forms used across the code. The target is a short component name.
#define VORN_LOG(level, target, ...)                                   \
  do {                                                                 \
    if (::vorn::log::enabled(level)) {                                 \
      ::vorn::log::write(level, target, __VA_ARGS__);                  \
    }                                                                  \
  } while (0)
#define VLOG_ERROR(target, ...) VORN_LOG(::vorn::log::Level::kError, target, __VA_ARGS__)
#define VLOG_WARN(target, ...) VORN_LOG(::vorn::log::Level::kWarn, target, __VA_ARGS__)
#define VLOG_INFO(target, ...) VORN_LOG(::vorn::log::Level::kInfo, target, __VA_ARGS__)
#define VLOG_DEBUG(target, ...) VORN_LOG(::vorn::log::Level::kDebug, target, __VA_ARGS__)
#define VLOG_TRACE(target, ...) VORN_LOG(::vorn::log::Level::kTrace, target, __VA_ARGS__)
