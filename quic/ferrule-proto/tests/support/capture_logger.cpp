/*
 * Captures log output for tests: constructing a CaptureLogger installs a Recorder as the process
 * logger at trace level, and destroying it resets logging. The Recorder appends each message to
 * the Shared vector under Shared's mutex. It holds a shared_ptr to Shared, so the raw pointers
 * stay valid as long as the installed logger lives. messages() returns a copy taken under the
 * lock, and contains() matches whole messages exactly.
 */
#include "support/capture_logger.h"

#include <algorithm>

namespace ferrule::proto::test {

namespace {
class Recorder : public vorn::log::Logger {
 public:
  explicit Recorder(std::shared_ptr<void> shared, std::mutex* m, std::vector<std::string>* out)
      : keep_(std::move(shared)), mutex_(m), out_(out) {}
  bool enabled(vorn::log::Level, std::string_view) const override { return true; }
  void log(const vorn::log::Record& r) override {
    std::lock_guard lock(*mutex_);
    out_->emplace_back(r.message);
  }
  void flush() override {}

 private:
  std::shared_ptr<void> keep_;
  std::mutex* mutex_;
  std::vector<std::string>* out_;
};
}  // namespace

CaptureLogger::CaptureLogger() : shared_(std::make_shared<Shared>()) {
  // Clears any logger left from earlier, so each capture starts fresh.
  vorn::log::reset_for_tests();
  (void)vorn::log::set_logger(std::make_unique<Recorder>(shared_, &shared_->mutex, &shared_->messages));
  // Trace lets records of every level through.
  vorn::log::set_max_level(vorn::log::LevelFilter::kTrace);
}

CaptureLogger::~CaptureLogger() { vorn::log::reset_for_tests(); }

std::vector<std::string> CaptureLogger::messages() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->messages;
}

bool CaptureLogger::contains(const std::string& text) const {
  auto all = messages();
  // Only a message equal to text matches; a substring does not.
  return std::find(all.begin(), all.end(), text) != all.end();
}

}  // namespace ferrule::proto::test
