/*
 * Builds a collector whose console text and logged lines land in this object's lists. It is
 * installed as the logger until this object is destroyed, and the destructor uninstalls it.
 */
#include "support/log_capture.h"

namespace vorn::ui::test {

LogCapture::LogCapture(LoggerSettings settings, std::unique_ptr<LogFile> file) {
  LogCollector::Options options;
  options.settings = settings;
  options.file = std::move(file);
  // collector_ is declared after lines_ and console_, so it is destroyed first and its callbacks
  // never reach destroyed lists.
  options.console = [this](const QString& text) { console_.append(text); };
  collector_ = std::make_unique<LogCollector>(std::move(options));
  collector_->setListener([this](LogCollector::Level level, const QString& tag, const QString& message) {
    lines_.push_back({level, tag, message});
  });
  Logger::install(collector_.get());
}

LogCapture::~LogCapture() {
  // This installs nullptr, not whatever collector was in place before.
  Logger::install(nullptr);
}

int LogCapture::count(const QString& message) const {
  int n = 0;
  for (const auto& line : lines_) n += line.message == message ? 1 : 0;
  return n;
}

QStringList LogCapture::messages(const QString& tag) const {
  QStringList out;
  for (const auto& line : lines_) {
    if (line.tag == tag) out.append(line.message);
  }
  return out;
}

QStringList LogCapture::messagesSince(std::size_t from, std::optional<LogCollector::Level> level) const {
  QStringList out;
  // A from at or past the end gives an empty list; taking lines().size() before an action shows
  // only what that action logged.
  for (std::size_t i = from; i < lines_.size(); ++i) {
    if (!level || lines_[i].level == *level) out.append(lines_[i].message);
  }
  return out;
}

}  // namespace vorn::ui::test
