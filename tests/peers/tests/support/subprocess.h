// Child processes for the peers' tests: the peer executables, gtlsclient and dig.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorn::peers::testing {

class Subprocess {
 public:
  // stdin and stdout are pipes; stderr goes to the test's stderr.
  static std::unique_ptr<Subprocess> start(const std::vector<std::string>& argv);
  ~Subprocess();

  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Reads lines up to and including one starting with "OK" or "ERR".
  std::optional<std::vector<std::string>> read_reply(std::chrono::milliseconds timeout);
  bool write_line(const std::string& line);
  void close_stdin();
  std::optional<int> wait(std::chrono::milliseconds timeout);  // exit status

 private:
  Subprocess() = default;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

struct RunResult {
  int exit_code = -1;
  std::string output;  // stdout and stderr
};
// Runs to completion; nullopt when it had to be killed after the timeout.
std::optional<RunResult> run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

}  // namespace vorn::peers::testing
