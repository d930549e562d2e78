// Starting the programs the stand-ins need (the tunnel provider, resolvectl) without a
// shell: the argument vector goes to the program as it is, standard input is /dev/null,
// and no descriptor of ours but the ones named leaks into it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "vorn/result.h"
#include "vorn/unique_fd.h"

namespace vorn::ne {

// Starts argv[0] (a path, never looked up in PATH) with standard output and standard
// error on the given descriptors (-1: /dev/null).
Result<pid_t, std::error_code> spawn_process(const std::vector<std::string>& argv, int stdout_fd, int stderr_fd);

// A descriptor that becomes readable when the process ends (pidfd).
Result<UniqueFd, std::error_code> open_process_fd(pid_t pid);

struct CommandResult {
  int exit_code = -1;  // -1 when it did not exit by itself (killed, or over the time limit)
  std::string output;  // standard output, and standard error unless it was left out
};

enum class CommandOutput : std::uint8_t { kBoth, kStandardOutputOnly };

// Runs a program to its end, at most `limit`, after which it is killed.
Result<CommandResult, std::error_code> run_command(const std::vector<std::string>& argv,
                                                   std::chrono::milliseconds limit,
                                                   CommandOutput output = CommandOutput::kBoth);

}  // namespace vorn::ne
