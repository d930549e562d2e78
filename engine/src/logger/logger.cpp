#include "brimlet/logger.h"

#include <memory>

#include "vorn/format.h"
#include "vorn/oslog/record_writer.h"

namespace brimlet {

vorn::oslog::Type os_log_type(vorn::log::Level level) { return vorn::oslog::type_for(level); }

AppleLogger::AppleLogger(vorn::log::LevelFilter filter)
    : filter_(filter), handle_(kLogSubsystem, kLogCategory) {}

bool AppleLogger::enabled(vorn::log::Level level, std::string_view) const {
  return static_cast<int>(level) <= static_cast<int>(filter_);
}

void AppleLogger::log(const vorn::log::Record& record) {
  if (!enabled(record.level, record.target)) return;
  vorn::oslog::write_record(handle_, record);
}

vorn::Result<void, std::string> setup_logger(vorn::log::LevelFilter filter) {
  auto installed = vorn::log::set_logger(std::make_unique<AppleLogger>(filter));
  if (!installed) return vorn::err(vorn::format("Apple 日志初始化失败: {}", installed.error()));
  vorn::log::set_max_level(filter);
  return {};
}

}  // namespace brimlet
