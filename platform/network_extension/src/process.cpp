/*
 * Starts programs with posix_spawn and runs a command under a time limit. run_command puts the
 * child's output on a pipe, reads it until end of file or the deadline, then reaps the child,
 * killing it if the deadline passes.
 */
#include "vorn/network_extension/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "vorn/file_io.h"

extern char** environ;

namespace vorn::ne {

Result<pid_t, std::error_code> spawn_process(const std::vector<std::string>& argv, int stdout_fd, int stderr_fd) {
  if (argv.empty()) return err(std::error_code(EINVAL, std::generic_category()));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin is /dev/null, and stdout or stderr also go to /dev/null when no descriptor is given.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (stderr_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Every descriptor above stderr is closed in the child, so it inherits none of the parent's.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Its own signal mask and dispositions, not whatever the calling thread blocked.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so args[0] must name the program's file.
  const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return err(std::error_code(rc, std::generic_category()));
  return pid;
}

Result<UniqueFd, std::error_code> open_process_fd(pid_t pid) {
  // pidfd_open is called through syscall; a failure leaves the descriptor invalid with errno set.
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd) return err(last_error());
  return fd;
}

Result<CommandResult, std::error_code> run_command(const std::vector<std::string>& argv,
                                                   std::chrono::milliseconds limit, CommandOutput output) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return err(last_error());
  UniqueFd read_end(pipefd[0]), write_end(pipefd[1]);
  // stderr shares the pipe only for CommandOutput::kBoth and otherwise goes to /dev/null.
  auto pid = spawn_process(argv, write_end.get(), output == CommandOutput::kBoth ? write_end.get() : -1);
  // The parent's write end is closed so that reading ends once the child side closes its own.
  write_end.reset();
  if (!pid) return err(pid.error());
  CommandResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(*pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{read_end.get(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // A poll timeout loops back to the deadline check, which kills the child.
    if (r <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading continues past the 64 KiB cap with later chunks dropped, so a full pipe never stalls
    // the child.
    if (result.output.size() < 64 * 1024) result.output.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  // It may have closed its output and gone on running: the limit holds for its end too.
  for (;;) {
    // Until the child is killed, waitpid does not block and is retried every 2 ms against the
    // deadline; after SIGKILL it waits.
    const pid_t done = ::waitpid(*pid, &status, killed ? 0 : WNOHANG);
    if (done == *pid) break;
    if (done < 0 && errno != EINTR) break;
    if (done == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(*pid, SIGKILL);
        killed = true;
      } else {
        ::usleep(2000);
      }
    }
  }
  // A killed child, or one ended by a signal, reports -1.
  result.exit_code = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace vorn::ne
