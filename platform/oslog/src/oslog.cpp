/*
 * Writes unified-log entries: Log::write checks the type against an atomic copy of max_type,
 * escapes the text, hands a copy to any live CaptureSink, then sends it to syslog and, per the
 * settings, to stderr directly or through the queued mirror. Settings are copied once per entry,
 * so a concurrent configure takes effect from the next entry.
 */
#include "vorn/oslog/oslog.h"

#include "vorn/oslog/escape.h"
#include "stderr_queue.h"

#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorn::oslog {
namespace {

std::mutex g_settings_mutex;
Settings g_settings;
// Mirrors g_settings.max_type so enabled() needs no lock; configure keeps both in step.
std::atomic<int> g_max_type{static_cast<int>(Type::kDebug)};

std::mutex g_capture_mutex;
CaptureSink* g_capture = nullptr;

std::once_flag g_openlog_once;

// VORN_LOG_MONOTONIC: each stderr line starts with the monotonic clock ("[12.345678] ",
// seconds), so that the steps of a start can be timed against each other and against other
// processes' lines.
std::atomic<bool> g_monotonic_time{false};

}  // namespace

std::string_view type_name(Type type) {
  switch (type) {
    case Type::kFault: return "fault";
    case Type::kError: return "error";
    case Type::kDefault: return "default";
    case Type::kInfo: return "info";
    case Type::kDebug: return "debug";
  }
  return "default";
}

int syslog_priority(Type type) {
  switch (type) {
    case Type::kFault: return LOG_CRIT;
    case Type::kError: return LOG_ERR;
    case Type::kDefault: return LOG_NOTICE;
    case Type::kInfo: return LOG_INFO;
    case Type::kDebug: return LOG_DEBUG;
  }
  return LOG_NOTICE;
}

void configure(const Settings& settings) {
  std::lock_guard lock(g_settings_mutex);
  g_settings = settings;
  g_max_type.store(static_cast<int>(settings.max_type), std::memory_order_relaxed);
}

Settings settings() {
  std::lock_guard lock(g_settings_mutex);
  return g_settings;
}

void configure_from_environment() {
  // Any value but "1" or "true" turns the option off.
  auto on = [](const char* v) { return std::strcmp(v, "1") == 0 || std::strcmp(v, "true") == 0; };
  if (const char* v = std::getenv("VORN_LOG_MONOTONIC")) g_monotonic_time.store(on(v), std::memory_order_relaxed);
  const char* v = std::getenv("VORN_LOG_STDERR");
  // Without the variable the settings are left as they were.
  if (v == nullptr) return;
  Settings s = settings();
  s.mirror_stderr = on(v);
  configure(s);
}

void flush_stderr_mirror() { detail::flush_stderr_queue(); }

Log::Log(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

bool Log::enabled(Type type) const {
  // Types run from kFault (0) to kDebug (4): with max_type kInfo (3), kDebug is disabled.
  return static_cast<int>(type) <= g_max_type.load(std::memory_order_relaxed);
}

void Log::write(Type type, std::string_view raw) const {
  if (!enabled(type)) return;
  std::string escaped;
  if (needs_escape(raw)) escaped = escape_line(raw);
  // escape_line of a non-empty text is never empty, so an empty escaped means no escaping was
  // needed.
  const std::string_view text = escaped.empty() ? raw : std::string_view(escaped);

  {
    std::lock_guard lock(g_capture_mutex);
    // The sink is called with g_capture_mutex held, so its destructor cannot finish while an entry
    // is being recorded; it gets the escaped text whatever the syslog and stderr settings are.
    if (g_capture != nullptr) g_capture->record(Entry{subsystem_, category_, type, std::string(text)});
  }

  Settings s = settings();
  if (s.syslog) {
    std::call_once(g_openlog_once, [] { openlog("vornvpn", LOG_PID | LOG_NDELAY, LOG_USER); });
    // %.*s bounds the text by its length, as a string_view need not end in a NUL.
    syslog(syslog_priority(type), "[%s:%s] %.*s", subsystem_.c_str(), category_.c_str(),
           static_cast<int>(text.size()), text.data());
  }
  if (s.mirror_stderr) {
    std::string line;
    line.reserve(text.size() + category_.size() + 32);
    if (g_monotonic_time.load(std::memory_order_relaxed)) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      char stamp[40];
      // Microseconds: 12 s and 345678901 ns print as "[12.345678] ".
      const int n = std::snprintf(stamp, sizeof stamp, "[%lld.%06ld] ", static_cast<long long>(now.tv_sec),
                                  now.tv_nsec / 1000);
      // snprintf returns the length it wanted, so the copy is capped at what stamp holds.
      if (n > 0) line.append(stamp, static_cast<std::size_t>(std::min<int>(n, sizeof stamp - 1)));
    }
    // The stderr line carries the category and type name but not the subsystem.
    line.append(category_).append(" <").append(type_name(type)).append("> ").append(text).push_back('\n');
    if (s.mirror_queued) {
      detail::queue_stderr_line(std::move(line));
    } else {
      // One write per entry keeps lines whole when several threads log at once.
      ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
      (void)ignored;
    }
  }
}

CaptureSink::CaptureSink() {
  std::lock_guard lock(g_capture_mutex);
  // A new sink replaces any current one.
  g_capture = this;
}

CaptureSink::~CaptureSink() {
  std::lock_guard lock(g_capture_mutex);
  // Only the current sink unregisters, so destroying an older one leaves a newer one in place.
  if (g_capture == this) g_capture = nullptr;
}

std::vector<Entry> CaptureSink::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<std::string> CaptureSink::texts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.text);
  return out;
}

bool CaptureSink::contains(std::string_view text_part) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    if (e.text.find(text_part) != std::string::npos) return true;
  }
  return false;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

void CaptureSink::record(Entry entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

}  // namespace vorn::oslog
