/*
 * Captures every log record while a LogLines is alive: the constructor resets the global logger,
 * installs a Recorder that appends each level and message to a shared list under its mutex, and
 * opens the filter to trace; the destructor resets the logger again, and count scans the list.
 */
#include "support/log_lines.h"

namespace ferrule::udp::testing {

namespace {
class Recorder final : public vorn::log::Logger {
 public:
  // Holding the list by shared_ptr keeps it alive for whichever of the logger and the LogLines
  // goes last.
  explicit Recorder(std::shared_ptr<LogLines::Shared> shared) : shared_(std::move(shared)) {}
  // Accepts everything; only set_max_level filters.
  bool enabled(vorn::log::Level, std::string_view) const override { return true; }
  void log(const vorn::log::Record& r) override {
    std::lock_guard lock(shared_->mutex);
    shared_->lines.emplace_back(r.level, std::string(r.message));
  }
  void flush() override {}

 private:
  std::shared_ptr<LogLines::Shared> shared_;
};
}  // namespace

LogLines::LogLines() : shared_(std::make_shared<Shared>()) {
  // Clears any earlier logger before this recorder is installed; the install result is discarded.
  vorn::log::reset_for_tests();
  (void)vorn::log::set_logger(std::make_unique<Recorder>(shared_));
  vorn::log::set_max_level(vorn::log::LevelFilter::kTrace);
}

LogLines::~LogLines() { vorn::log::reset_for_tests(); }

size_t LogLines::count(vorn::log::Level level, const std::string& prefix) const {
  std::lock_guard lock(shared_->mutex);
  size_t n = 0;
  for (const auto& [l, text] : shared_->lines) {
    // rfind(prefix, 0) == 0 is a starts-with test; an empty prefix counts every line at that
    // level.
    if (l == level && text.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

}  // namespace ferrule::udp::testing
