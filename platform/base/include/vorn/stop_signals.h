// SIGINT, SIGTERM and SIGHUP turned into a readable descriptor, so that an event loop can end
// the program the orderly way instead of dying in the middle of whatever it was doing. While a
// StopSignals lives, each of those signals writes one byte to a non-blocking pipe whose
// read end the loop watches; the former dispositions come back when it goes. One at a
// time per process.
//
//   StopSignals signals;
//   UniqueFd stop = signals.take_read_end();   // readable once a stop signal came
#pragma once

#include <signal.h>

#include <array>

#include "vorn/unique_fd.h"

namespace vorn {

class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The pipe's read end (none when the pipe could not be made, and after the first call).
  UniqueFd take_read_end() { return std::move(read_); }

 private:
  static constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
  UniqueFd read_, write_;
  std::array<struct sigaction, kSignals.size()> old_{};
};

}  // namespace vorn
