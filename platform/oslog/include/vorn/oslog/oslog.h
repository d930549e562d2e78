// The unified-log facade: every entry has a subsystem, a category and a type, as in the
// system log it stands in for. Entries go to syslog (the type mapped to a priority) and,
// when the setting asks for it, to stderr as well. Tests capture entries with CaptureSink.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::oslog {

// The unified log's entry types, from most to least severe.
enum class Type { kFault, kError, kDefault, kInfo, kDebug };

std::string_view type_name(Type type);
// The syslog priority an entry of this type is written with.
int syslog_priority(Type type);

struct Settings {
  bool syslog = true;          // write to the system log
  bool mirror_stderr = false;  // copy every entry to stderr
  // The copy goes through a bounded queue that a thread of its own writes, for a program
  // whose stderr is someone else's (a pipe nobody reads must not stop it): a line that does
  // not fit is dropped and counted ("N log lines dropped"), and a normal exit writes what is
  // queued as long as stderr keeps taking it. Otherwise each entry is written at once.
  bool mirror_queued = false;
  Type max_type = Type::kDebug;  // types less severe than this are not enabled
};

// Process-wide settings; may be changed at any time from any thread.
void configure(const Settings& settings);
Settings settings();

// Writes what the queued mirror holds, as long as stderr keeps taking it (each line within a
// second): for a program that ends with _exit; exit() does it by itself.
void flush_stderr_mirror();

// Reads VORN_LOG_STDERR ("1" or "true" mirrors to stderr) into the settings; programs call
// it once at start so a developer can watch the log in a terminal.
void configure_from_environment();

class Log {
 public:
  Log(std::string subsystem, std::string category);

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  bool enabled(Type type) const;
  // Writes one entry, on one line of text: control characters and bytes that are not UTF-8
  // are written as escapes (escape.h).
  void write(Type type, std::string_view text) const;

 private:
  std::string subsystem_;
  std::string category_;
};

struct Entry {
  std::string subsystem;
  std::string category;
  Type type;
  std::string text;
};

// While alive, records every entry written in the process (in addition to the normal
// sinks). One capture at a time.
class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<Entry> entries() const;
  // Texts of the entries, in order.
  std::vector<std::string> texts() const;
  bool contains(std::string_view text_part) const;
  void clear();

  void record(Entry entry);

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace vorn::oslog
