// The extension's one logger: engine, QUIC transport and tunnel client all log through the
// process-wide facade (vorn/oslog/log.h), and `setup_logger` installs this logger behind
// it, writing each message to the unified log as "[LEVEL] message".
#pragma once

#include <string>
#include <string_view>

#include "vorn/oslog/log.h"
#include "vorn/oslog/oslog.h"
#include "vorn/result.h"

namespace brimlet {

inline constexpr const char* kLogSubsystem = "com.dorvex.vpn1";
inline constexpr const char* kLogCategory = "brimlet";

// Level -> unified-log type: Error fault, Warn error, Info default, Debug info, Trace debug.
vorn::oslog::Type os_log_type(vorn::log::Level level);

// Emits one entry with the text unredacted, if the type is enabled for the handle.
void apple_os_log(const vorn::oslog::Log& handle, vorn::oslog::Type type, const char* text);

class AppleLogger final : public vorn::log::Logger {
 public:
  explicit AppleLogger(vorn::log::LevelFilter filter);

  bool enabled(vorn::log::Level level, std::string_view target) const override;
  void log(const vorn::log::Record& record) override;
  void flush() override {}

 private:
  vorn::log::LevelFilter filter_;
  vorn::oslog::Log handle_;
};

// Installs the AppleLogger once per process with this filter. Fails with
// "Apple 日志初始化失败: {}" when a logger is installed already.
vorn::Result<void, std::string> setup_logger(vorn::log::LevelFilter filter);

}  // namespace brimlet
