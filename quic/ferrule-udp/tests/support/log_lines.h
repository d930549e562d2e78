// Records the process log while alive, for tests that count log lines.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vorn/oslog/log.h"

namespace ferrule::udp::testing {

class LogLines {
 public:
  LogLines();
  ~LogLines();
  // Lines at `level` that start with `prefix`.
  size_t count(vorn::log::Level level, const std::string& prefix) const;

  struct Shared {
    mutable std::mutex mutex;
    std::vector<std::pair<vorn::log::Level, std::string>> lines;
  };

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace ferrule::udp::testing
