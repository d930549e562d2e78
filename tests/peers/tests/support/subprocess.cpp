/*
 * Spawns child processes wired to pipes and talks to them line by line under deadlines. start
 * connects one pipe to the child's stdin and another to its stdout. read_line buffers stdout until
 * a newline, read_reply gathers lines up to an OK or ERR line, and wait polls for the exit status
 * and caches it. run is the one-shot form: it collects stdout and stderr until end of stream or
 * the deadline, and kills the child on timeout.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace vorn::peers::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Clamps to 0 once the deadline has passed, so poll returns at once; a negative timeout would make
// poll block with no limit.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// posix_spawnp looks argv[0] up on PATH. The char* array points into the caller's strings, so argv
// must outlive the call. Returns -1 when spawning fails.
pid_t spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], actions, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

}  // namespace

std::unique_ptr<Subprocess> Subprocess::start(const std::vector<std::string>& argv) {
  int in[2], out[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child. The dup2 actions give the child its
  // own copies as fds 0 and 1, and dup2 leaves those without the close-on-exec flag.
  if (pipe2(in, O_CLOEXEC) != 0) return nullptr;
  if (pipe2(out, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = spawn(argv, &actions);
  // Once the child is spawned, the parent closes the child's pipe ends. Then close_stdin gives the
  // child end of input, and read_line sees end of stream once the child exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return nullptr;
  }
  std::unique_ptr<Subprocess> p(new Subprocess);
  p->pid_ = pid;
  p->in_ = in[1];
  p->out_ = out[0];
  return p;
}

Subprocess::~Subprocess() {
  close_stdin();
  // After stdin is closed, the child gets up to 2 s to exit. After that it is killed and reaped,
  // so it does not outlive the object unwaited.
  if (!status_ && pid_ > 0) {
    if (!wait(std::chrono::milliseconds(2000))) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> Subprocess::read_line(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Lines already buffered by an earlier read are returned first, without polling, and the
    // newline itself is dropped.
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    pollfd p{out_, POLLIN, 0};
    int n = ::poll(&p, 1, remaining_ms(deadline));
    // A timeout, a poll error, end of stream and a read error all give nullopt. Bytes of an
    // unfinished line stay in buffer_ for the next call.
    if (n <= 0) return std::nullopt;
    char buf[4096];
    ssize_t got = ::read(out_, buf, sizeof buf);
    if (got <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<size_t>(got));
  }
}

std::optional<std::vector<std::string>> Subprocess::read_reply(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::vector<std::string> lines;
  for (;;) {
    // Each line gets only what remains of one shared deadline, so timeout bounds the whole reply
    // rather than each line.
    auto line = read_line(std::chrono::milliseconds(remaining_ms(deadline)));
    if (!line) return std::nullopt;
    lines.push_back(*line);
    // rfind at position 0 is a prefix test, so a line such as "OK port=5" also ends the reply.
    if (line->rfind("OK", 0) == 0 || line->rfind("ERR", 0) == 0) return lines;
  }
}

bool Subprocess::write_line(const std::string& line) {
  std::string data = line + "\n";
  // Reports success only when the whole line went out in a single write.
  return ::write(in_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

void Subprocess::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

std::optional<int> Subprocess::wait(std::chrono::milliseconds timeout) {
  // An exit status already collected is returned again, because waitpid cannot reap the same child
  // twice.
  if (status_) return status_;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A death by signal maps to 128 plus the signal number; for example, SIGKILL (9) gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    // Polls with WNOHANG and sleeps 10 ms between tries instead of blocking, so the timeout can be
    // kept.
    if (Clock::now() >= deadline) return std::nullopt;
    ::usleep(10000);
  }
}

std::optional<RunResult> run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin is /dev/null so the child never waits on input. stdout and stderr share one pipe, so
  // output holds both in the order they arrived.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  pid_t pid = spawn(argv, &actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  RunResult result;
  auto deadline = Clock::now() + timeout;
  bool timed_out = false;
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    int n = ::poll(&p, 1, remaining_ms(deadline));
    // poll returns 0 only when the deadline passed with no output ready.
    if (n == 0) {
      timed_out = true;
      break;
    }
    if (n < 0 && errno == EINTR) continue;
    char buf[4096];
    ssize_t got = ::read(out[0], buf, sizeof buf);
    // End of stream, once every writer of the pipe has closed it, or a read error ends collection.
    if (got <= 0) break;
    result.output.append(buf, static_cast<size_t>(got));
  }
  ::close(out[0]);
  // The child is killed only on timeout, but it is reaped in both cases before returning.
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (timed_out) return std::nullopt;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace vorn::peers::testing
