#include "vorn/oslog/record_writer.h"

#include <string>

#include "vorn/oslog/escape.h"

namespace vorn::oslog {

Type type_for(vorn::log::Level level) {
  using vorn::log::Level;
  switch (level) {
    case Level::kError: return Type::kFault;
    case Level::kWarn: return Type::kError;
    case Level::kInfo: return Type::kDefault;
    case Level::kDebug: return Type::kInfo;
    case Level::kTrace: return Type::kDebug;
  }
  return Type::kDefault;
}

void write_record(const Log& log, const vorn::log::Record& record) {
  const Type type = type_for(record.level);
  if (!log.enabled(type)) return;
  std::string text;
  text.reserve(record.message.size() + 8);
  text.append("[").append(vorn::log::level_name(record.level)).append("] ").append(record.message);
  // The unified log takes a C string, which a NUL would cut short: control characters (and
  // bytes that are not UTF-8) are written as escapes (the facade has done so already for
  // messages that came through it).
  if (needs_escape(text)) text = escape_line(text);
  log.write(type, text);
}

}  // namespace vorn::oslog
