/*
 * Maps the level names the UI sends to log filters and supplies the service's logger, which drops
 * records above its filter and writes the rest to the unified log. log_early writes through the
 * process's logger once a max level above off is set, and otherwise straight to a handle made on
 * first use. Lines that libprotobuf writes of its own are passed through one LineQuota that is
 * installed once per process and shared by every later call.
 */
#include "entry/service_logger.h"

#include <cctype>
#include <memory>
#include <optional>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include <mutex>

#include "ipc/line_quota.h"
#include "vorn/api/service.h"
#include "vorn/oslog/record_writer.h"

namespace vorn::api {

std::optional<vorn::log::LevelFilter> named_log_level(std::string_view name) {
  using vorn::log::LevelFilter;
  // ASCII lowercasing decides as full lowercasing would: no other character lowercases into
  // the letters of these names.
  std::string lower;
  for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "trace") return LevelFilter::kTrace;
  if (lower == "debug") return LevelFilter::kDebug;
  if (lower == "info") return LevelFilter::kInfo;
  if (lower == "warn") return LevelFilter::kWarn;
  if (lower == "error") return LevelFilter::kError;
  return std::nullopt;
}

vorn::log::LevelFilter parse_log_level(std::string_view name) {
  // For example, "Warn" gives kWarn, but "warning" and "" both give kInfo.
  return named_log_level(name).value_or(vorn::log::LevelFilter::kInfo);
}

bool is_log_level(std::string_view name) { return named_log_level(name).has_value(); }

ServiceLogger::ServiceLogger(vorn::log::LevelFilter level) : level_(level), handle_("com.dorvex.vpn1", "api-client") {}

bool ServiceLogger::enabled(vorn::log::Level level, std::string_view) const {
  // A record passes when its level's number does not exceed the filter's.
  return static_cast<int>(level) <= static_cast<int>(level_);
}

void ServiceLogger::log(const vorn::log::Record& record) {
  if (!enabled(record.level, record.target)) return;
  vorn::oslog::write_record(handle_, record);
}

void log_early(vorn::log::Level level, std::string_view target, const std::string& message) {
  if (vorn::log::max_level() != vorn::log::LevelFilter::kOff) {
    vorn::log::write(level, target, "{}", message);
    return;
  }
  // This handle is never destroyed, so lines written during exit still have somewhere to go.
  static const auto* handle = new vorn::oslog::Log("com.dorvex.vpn1", "api-client");
  vorn::oslog::write_record(*handle, vorn::log::Record{level, target, message});
}

namespace {

LineQuota* g_protobuf_lines = nullptr;

void protobuf_line(google::protobuf::LogLevel level, const char*, int, const std::string& message) {
  using vorn::log::Level;
  // Fatal lines skip the quota so that the last line before the process ends is never dropped.
  if (level >= google::protobuf::LOGLEVEL_FATAL) {
    vorn::log::write(Level::kError, "protobuf", "[protobuf] {}", message);  // the process ends after it
    return;
  }
  // LOGLEVEL_ERROR also counts as at least WARNING, so it is written as kWarn.
  const Level ours = level >= google::protobuf::LOGLEVEL_WARNING ? Level::kWarn : Level::kInfo;
  // This is never null here, because the handler is installed only after the quota is set inside
  // call_once.
  g_protobuf_lines->write(ours, "protobuf", "[protobuf] {}", message);
}

}  // namespace

void route_protobuf_lines(std::size_t lines, std::chrono::milliseconds window) {
  static std::once_flag once;
  std::call_once(once, [&] {
    g_protobuf_lines = new LineQuota(lines, window, " of protobuf");  // never destroyed: lines come until exit
    google::protobuf::SetLogHandler(&protobuf_line);
  });
}

void install_service_logger(vorn::log::LevelFilter level) {
  // The max level is set only when this logger was installed, so an existing logger keeps its own
  // level.
  if (vorn::log::set_logger(std::make_unique<ServiceLogger>(level))) vorn::log::set_max_level(level);
}

}  // namespace vorn::api
