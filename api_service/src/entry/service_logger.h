// The service's logger: the level the UI names in the first LOCAL_START of the process, lines
// "[LEVEL] message" in the unified log under category "api-client".
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "vorn/oslog/log.h"
#include "vorn/oslog/oslog.h"

namespace vorn::api {

// "trace" 5 ... "error" 1, in any case; nothing for any other name (also "warning", "off").
std::optional<vorn::log::LevelFilter> named_log_level(std::string_view name);
// The level LOCAL_START names: an empty or unknown name gives info.
vorn::log::LevelFilter parse_log_level(std::string_view name);

class ServiceLogger final : public vorn::log::Logger {
 public:
  explicit ServiceLogger(vorn::log::LevelFilter level);
  bool enabled(vorn::log::Level level, std::string_view target) const override;
  void log(const vorn::log::Record& record) override;
  void flush() override {}

 private:
  vorn::log::LevelFilter level_;
  vorn::oslog::Log handle_;
};

// Installs the service's logger with `level` unless a logger is installed already (the
// process's other logger then carries the service's lines, at its own level).
void install_service_logger(vorn::log::LevelFilter level);

// Sends the lines libprotobuf writes of its own (about a text that is not UTF-8 in something it
// parses, say), which would otherwise go straight to stderr, through the process's logger
// with the tag "[protobuf]", at most `lines` in a `window` with a count of those left out.
// Once per process; the first call's quota holds.
void route_protobuf_lines(std::size_t lines, std::chrono::milliseconds window);

// For the few lines that matter before the first LOCAL_START has installed the logger (a
// start that failed, a stranger at the socket): through the process's logger once there is
// one, at its level; until then straight to the unified log, as the service's logger writes.
void log_early(vorn::log::Level level, std::string_view target, const std::string& message);

}  // namespace vorn::api
