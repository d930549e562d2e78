#include "brimlet/logger.h"

#include <memory>

#include "vorn/format.h"
#include "vorn/oslog/escape.h"

namespace brimlet {

vorn::oslog::Type os_log_type(vorn::log::Level level) {
  using vorn::log::Level;
  using vorn::oslog::Type;
  switch (level) {
    case Level::kError: return Type::kFault;
    case Level::kWarn: return Type::kError;
    case Level::kInfo: return Type::kDefault;
    case Level::kDebug: return Type::kInfo;
    case Level::kTrace: return Type::kDebug;
  }
  return Type::kDefault;
}

AppleLogger::AppleLogger(vorn::log::LevelFilter filter)
    : filter_(filter), handle_(kLogSubsystem, kLogCategory) {}

bool AppleLogger::enabled(vorn::log::Level level, std::string_view) const {
  return static_cast<int>(level) <= static_cast<int>(filter_);
}

void AppleLogger::log(const vorn::log::Record& record) {
  if (!enabled(record.level, record.target)) return;
  std::string text;
  text.reserve(record.message.size() + 8);
  text.append("[").append(vorn::log::level_name(record.level)).append("] ").append(record.message);
  // The unified log takes a C string, which a NUL would cut short: control characters are
  // written as escapes (the facade has done so already for messages that came through it).
  if (vorn::oslog::has_control(text)) text = vorn::oslog::escape_control(text);
  apple_os_log(handle_, os_log_type(record.level), text.c_str());
}

vorn::Result<void, std::string> setup_logger(vorn::log::LevelFilter filter) {
  auto installed = vorn::log::set_logger(std::make_unique<AppleLogger>(filter));
  if (!installed) return vorn::err(vorn::format("Apple 日志初始化失败: {}", installed.error()));
  vorn::log::set_max_level(filter);
  return {};
}

}  // namespace brimlet
