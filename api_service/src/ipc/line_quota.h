// How many failure lines one connection, or all connections together, may write: a client
// that makes every request fail (or sends nothing but refused frames, or connects again and
// again with a bad first frame) would otherwise fill the log at the speed it sends. Lines over
// the quota of a window are left out and counted; the next line written says how many were.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/oslog/log.h"

namespace vorn::api {

class LineQuota {
 public:
  using Clock = std::chrono::steady_clock;

  // `whose` names whose lines the count is of (" of this connection").
  LineQuota(std::size_t lines, Clock::duration window, std::string whose = " of this connection")
      : lines_(lines), window_(window), whose_(std::move(whose)) {}

  // The line, when the quota has room for it, with a note of the lines left out before it.
  template <class... A>
  void write(log::Level level, std::string_view target, std::string_view tpl, const A&... args) {
    if (!log::enabled(level)) return;
    if (auto note = take()) log::write(level, target, std::string(tpl) + "{}", args..., *note);
  }

  // Whether one more line may be written now; if so, what it carries after its text: nothing,
  // or how many lines were left out before it.
  std::optional<std::string> take(Clock::time_point now = Clock::now());

 private:
  std::mutex mutex_;
  const std::size_t lines_;
  const Clock::duration window_;
  const std::string whose_;
  Clock::time_point window_start_{};
  std::size_t written_ = 0;
  std::size_t left_out_ = 0;
};

}  // namespace vorn::api
