// Installs a process logger that records messages, for tests that check log lines.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vorn/oslog/log.h"

namespace ferrule::proto::test {

class CaptureLogger {
 public:
  CaptureLogger();
  ~CaptureLogger();
  std::vector<std::string> messages() const;
  bool contains(const std::string& text) const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::vector<std::string> messages;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace ferrule::proto::test
