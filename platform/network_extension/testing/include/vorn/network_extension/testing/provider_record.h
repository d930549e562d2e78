// What vorn-ne-test-provider writes down when run with --record FILE: one line for each
// thing that happens to it ("argv ...", "pid N", "start {...}", "message ...", "stop <why>",
// "undo", "exit N", "cleanup"). Tests read it while the provider runs, so every call looks
// at the file as it is now.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vorn/testing/bounded_wait.h"

namespace vorn::ne::testing {

class ProviderRecord {
 public:
  explicit ProviderRecord(std::filesystem::path file) : file_(std::move(file)) {}

  const std::filesystem::path& path() const { return file_; }
  std::vector<std::string> lines() const {
    std::ifstream in(file_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // How many lines begin with `prefix`.
  std::size_t count(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  bool has(std::string_view prefix) const { return count(prefix) > 0; }
  // Waits, at most `limit`, until a line begins with `prefix`.
  bool wait_for(std::string_view prefix, std::chrono::milliseconds limit = vorn::bounded_wait::kPassingPathLimit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!has(prefix)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // The provider's process id (its first "pid" line).
  std::optional<pid_t> pid() const {
    for (const auto& l : lines()) {
      if (l.rfind("pid ", 0) == 0) return static_cast<pid_t>(std::stol(l.substr(4)));
    }
    return std::nullopt;
  }
  // Starts afresh for the next run.
  void clear() const {
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
  }

 private:
  std::filesystem::path file_;
};

}  // namespace vorn::ne::testing
