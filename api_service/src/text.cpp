/*
 * Formats durations, request ids and client text for log lines, counting characters through the
 * UTF-8 helpers rather than bytes.
 */
#include "text.h"

#include <cstdio>

#include "vorn/utf8.h"

namespace vorn::api {

std::string duration_text(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // 5000ms gives "5s" and 1500ms gives "1500ms"; anything under a millisecond is truncated, so
  // 1.5ms gives "1ms".
  if (d % seconds(1) == nanoseconds(0)) return std::to_string(duration_cast<seconds>(d).count()) + "s";
  return std::to_string(duration_cast<milliseconds>(d).count()) + "ms";
}

std::string precise_duration_text(std::chrono::nanoseconds d) {
  char buf[48];
  // 12345678ns gives "12.346ms".
  std::snprintf(buf, sizeof buf, "%.3fms", static_cast<double>(d.count()) / 1e6);
  return buf;
}

long long elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
      .count();
}

std::string short_id(std::string_view request_id) { return std::string(utf8_prefix(request_id, 8)); }

std::string clipped(std::string_view text) {
  constexpr std::size_t kShown = 64;
  const std::string_view shown = utf8_prefix(text, kShown);
  // The text is returned whole only when the 64-character prefix already covers all of it.
  if (shown.size() == text.size()) return std::string(text);
  return std::string(shown) + "...(" + std::to_string(text.size()) + " bytes)";
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  // Text already at or past `width` characters is returned unchanged, never cut.
  for (std::size_t n = utf8_length(text); n < width; ++n) out.push_back(' ');
  return out;
}

}  // namespace vorn::api
