#include "vorn/tunnel_provider/secure_start.h"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vorn/file_io.h"

namespace vorn::tunnel_provider {

namespace {

constexpr rlim_t kStack = rlim_t{8} << 20;
constexpr rlim_t kFiles = 65536;
constexpr rlim_t kLeastFiles = 1024;

void set_disposition(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
}

}  // namespace

const std::vector<ResourceLimit>& resource_limits() {
  // No limit on processes: once root wholly, the kernel does not count ours against one.
  static const std::vector<ResourceLimit> limits = {
      {RLIMIT_FSIZE, "file size", RLIM_INFINITY, RLIM_INFINITY, RLIM_INFINITY},
      {RLIMIT_DATA, "data size", RLIM_INFINITY, RLIM_INFINITY, RLIM_INFINITY},
      {RLIMIT_AS, "address space", RLIM_INFINITY, RLIM_INFINITY, RLIM_INFINITY},
      {RLIMIT_CPU, "CPU time", RLIM_INFINITY, RLIM_INFINITY, RLIM_INFINITY},
      {RLIMIT_NOFILE, "open files", kFiles, kFiles, kLeastFiles},
      {RLIMIT_STACK, "stack size", kStack, RLIM_INFINITY, kStack},
      {RLIMIT_CORE, "core file size", 0, 0, 0},
  };
  return limits;
}

namespace {

// An error text when the limit stays below its least.
Result<void, std::string> set_limit(const ResourceLimit& l) {
  const rlimit wanted{l.soft, l.hard};
  if (::setrlimit(l.resource, &wanted) == 0) return {};
  // Without CAP_SYS_RESOURCE (some containers' root) a hard limit cannot be raised: as much
  // as it allows will do, if that is enough.
  const std::error_code refused = last_error();
  rlimit current{};
  if (::getrlimit(l.resource, &current) == 0) {
    const rlim_t soft = std::min(l.soft, current.rlim_max);
    const rlimit allowed{soft, current.rlim_max};
    if (soft >= l.least && ::setrlimit(l.resource, &allowed) == 0) return {};
  }
  return err("the limit on " + std::string(l.name) + " cannot be reset (" + refused.message() + ")");
}

}  // namespace

Result<void, std::string> secure_start() {
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &current) != 0) continue;
    if (current.sa_handler == SIG_IGN) set_disposition(sig, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::getauxval(AT_SECURE) == 0) return {};

  // A standard descriptor left closed would be handed to the next file we open, and our
  // log lines would end up in it.
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (::open("/dev/null", O_RDWR) < 0) ::_exit(127);
  }
  ::clearenv();
  ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
  ::umask(022);
  // Each limit is set before anything is changed, so that a refusal changes nothing: a small
  // file size would leave a truncated /etc/resolv.conf, a small descriptor limit an undo that
  // cannot open its netlink socket, a CPU limit a process killed half way.
  for (const ResourceLimit& l : resource_limits()) {
    if (auto set = set_limit(l); !set) return set;
  }
  // Threads take their stack size from the caller's stack limit as the process started.
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) == 0) {
    const bool set = ::pthread_attr_setstacksize(&attr, kStack) == 0 && ::pthread_setattr_default_np(&attr) == 0;
    ::pthread_attr_destroy(&attr);
    if (!set) return err(std::string("the stack size of threads cannot be set"));
  }
  for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU, SIGQUIT, SIGPIPE}) set_disposition(sig, SIG_IGN);
  return {};
}

Result<void, std::string> become_root() {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) {
    return err("cannot become root wholly (" + last_error().message() + ")");
  }
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0 ||
      (ruid | euid | suid | rgid | egid | sgid) != 0 || ::getgroups(0, nullptr) != 0) {
    return err(std::string("cannot become root wholly: the ids did not change"));
  }
  return {};
}

void ignore_stop_signals() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) set_disposition(sig, SIG_IGN);
}

}  // namespace vorn::tunnel_provider
