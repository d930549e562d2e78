// Captures the engine's log lines for a test: installs a logger at trace level for its life.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vorn/oslog/log.h"

namespace brimlet::testing {

class LogCapture {
 public:
  struct Line {
    vorn::log::Level level;
    std::string text;
  };

  // state_ is already built by its member initializer here, so the sink shares the same State;
  // trace level lets every record reach it.
  LogCapture() {
    auto sink = std::make_unique<Sink>(state_);
    (void)vorn::log::set_logger(std::move(sink));
    vorn::log::set_max_level(vorn::log::LevelFilter::kTrace);
  }
  // Resets the process-wide logger, so lines logged after this capture ends are not recorded.
  ~LogCapture() { vorn::log::reset_for_tests(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Returns a copy taken under the lock, so callers can scan it while the sink keeps appending.
  std::vector<Line> lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
  }
  // The texts at `level`, in order.
  std::vector<std::string> texts(vorn::log::Level level) const {
    std::vector<std::string> out;
    for (const Line& l : lines()) {
      if (l.level == level) out.push_back(l.text);
    }
    return out;
  }
  bool has(vorn::log::Level level, const std::string& text) const {
    auto t = texts(level);
    return std::find(t.begin(), t.end(), text) != t.end();
  }
  std::size_t count_containing(const std::string& part) const {
    std::size_t n = 0;
    // Counts matches across all levels; each line adds at most one, so "ax" and "xx" searched for
    // "x" give 2.
    for (const Line& l : lines()) n += l.text.find(part) != std::string::npos;
    return n;
  }
  void clear() {
    std::lock_guard lock(state_->mutex);
    state_->lines.clear();
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<Line> lines;
  };
  class Sink final : public vorn::log::Logger {
   public:
    explicit Sink(std::shared_ptr<State> s) : state_(std::move(s)) {}
    // Accepts every level and target, so the level set in the constructor decides what is
    // recorded.
    bool enabled(vorn::log::Level, std::string_view) const override { return true; }
    void log(const vorn::log::Record& r) override {
      std::lock_guard lock(state_->mutex);
      state_->lines.push_back(Line{r.level, std::string(r.message)});
    }
    void flush() override {}

   private:
    // Shared ownership keeps State valid even if the installed sink outlives the LogCapture.
    std::shared_ptr<State> state_;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace brimlet::testing
