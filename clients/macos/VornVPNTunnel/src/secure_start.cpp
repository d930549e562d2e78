#include "vorn/tunnel_provider/secure_start.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/ioprio.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "vorn/file_io.h"
#include "vorn/unique_fd.h"

namespace vorn::tunnel_provider {

namespace {

constexpr rlim_t kStack = rlim_t{8} << 20;
constexpr rlim_t kFiles = 65536;
constexpr rlim_t kLeastFiles = 1024;
// The kernel's own timer slack for a process that nobody gave another. Not "0" (the default):
// a process's default is the slack its parent had when it was made, the caller's.
constexpr unsigned long kTimerSlackNanoseconds = 50'000;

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

namespace {

// A mount point as /proc/self/mountinfo writes it: space, tab, newline and backslash as
// three octal digits after a backslash.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

bool has_option(std::string_view options, std::string_view option) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = options.find(',', start);
    if (options.substr(start, comma - start) == option) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

}  // namespace

std::optional<CgroupPlace> cgroup_place(std::string_view proc_cgroup, std::string_view mountinfo) {
  std::optional<std::string> path;
  std::istringstream cgroups{std::string(proc_cgroup)};
  for (std::string line; std::getline(cgroups, line);) {
    if (line.starts_with("0::/")) path = line.substr(3);
  }
  if (!path) return std::nullopt;
  std::istringstream mounts{std::string(mountinfo)};
  for (std::string line; std::getline(mounts, line);) {
    // id parent major:minor root mount-point options [optional fields] - type source super-options
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point, options, field;
    if (!(fields >> id >> parent >> device >> root >> mount_point >> options)) continue;
    while (fields >> field && field != "-") {
    }
    std::string type, source, super_options;
    if (!(fields >> type >> source >> super_options) || type != "cgroup2" || root != "/") continue;
    if (has_option(options, "ro") || has_option(super_options, "ro")) continue;
    CgroupPlace place;
    place.top = unescape_mount_field(mount_point);
    place.own = (place.top / std::filesystem::path(*path).relative_path()).lexically_normal();
    if (!place.own.has_filename()) place.own = place.own.parent_path();
    return place;
  }
  return std::nullopt;
}

namespace {

// Whether `caller` may write the cgroup `directory` or one of its files: its owner, or any
// group or anyone else given the right to write.
bool caller_may_write(const std::filesystem::path& directory, uid_t caller) {
  auto writable = [caller](const struct stat& st) {
    return st.st_uid == caller || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  };
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  // A cgroup we cannot look at is one we cannot vouch for.
  if (!fd || ::fstat(fd.get(), &st) != 0) return true;
  if (writable(st)) return true;
  DIR* entries = ::fdopendir(fd.get());
  if (entries == nullptr) return true;
  fd.release();
  bool open = false;
  while (const dirent* e = ::readdir(entries)) {
    struct stat file {};
    if (::fstatat(::dirfd(entries), e->d_name, &file, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(file.st_mode) && writable(file)) {
      open = true;
      break;
    }
  }
  ::closedir(entries);
  return open;
}

Result<std::optional<CgroupPlace>, std::string> this_cgroup() {
  auto cgroup = read_file("/proc/self/cgroup");
  if (!cgroup) return err("cannot read /proc/self/cgroup (" + cgroup.error().message() + ")");
  auto mountinfo = read_file("/proc/self/mountinfo");
  if (!mountinfo) return err("cannot read /proc/self/mountinfo (" + mountinfo.error().message() + ")");
  return cgroup_place(*cgroup, *mountinfo);
}

// Whether `caller` may write the cgroup or one above it, up to the hierarchy's top.
bool open_to_caller(const CgroupPlace& place, uid_t caller) {
  for (std::filesystem::path at = place.own;; at = at.parent_path()) {
    if (caller_may_write(at, caller)) return true;
    if (at == place.top || at.parent_path() == at) return false;
  }
}

Result<void, std::string> leave_callers_cgroup(uid_t caller) {
  auto place = this_cgroup();
  if (!place) return err(place.error());
  if (!*place || !open_to_caller(**place, caller)) return {};
  // The root cgroup is root's alone, and nobody may move a process out of it who cannot
  // write it (a move needs the right to write the common ancestor's cgroup.procs).
  std::string why;
  UniqueFd procs(::open(((*place)->top / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  const std::string pid = std::to_string(::getpid());
  if (!procs || ::write(procs.get(), pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
    why = " (" + last_error().message() + ")";
  }
  auto after = this_cgroup();
  if (after && *after && !open_to_caller(**after, caller)) return {};
  return err("its caller may write its cgroup " + (*place)->own.string() + " and it cannot leave it for the root cgroup" +
             why);
}

Result<void, std::string> reset_scheduling() {
  auto refused = [](const char* what) {
    return err("the " + std::string(what) + " cannot be reset (" + last_error().message() + ")");
  };
  {
    UniqueFd oom(::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC));
    if (!oom || ::write(oom.get(), "0", 1) != 1) return refused("OOM score adjustment");
  }
  const sched_param normal{};
  if (::sched_setscheduler(0, SCHED_OTHER, &normal) != 0) return refused("scheduling policy");
  if (::setpriority(PRIO_PROCESS, 0, 0) != 0) return refused("nice value");
  // A caller's slack of seconds would make every timed wait of ours (the stop's among them)
  // that much later. After the policy: the kernel keeps no slack of a real-time one.
  if (::prctl(PR_SET_TIMERSLACK, kTimerSlackNanoseconds, 0, 0, 0) != 0 ||
      ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0) != static_cast<int>(kTimerSlackNanoseconds)) {
    return refused("timer slack");
  }
  // Every CPU there may ever be: the kernel keeps what the cpuset allows.
  const int cpus = std::max(::get_nprocs_conf(), CPU_SETSIZE);
  cpu_set_t* all = CPU_ALLOC(cpus);
  if (all == nullptr) return refused("CPU affinity");
  const std::size_t size = CPU_ALLOC_SIZE(cpus);
  CPU_ZERO_S(size, all);
  for (int cpu = 0; cpu < cpus; ++cpu) CPU_SET_S(cpu, size, all);
  const int set = ::sched_setaffinity(0, size, all);
  CPU_FREE(all);
  if (set != 0) return refused("CPU affinity");
  if (::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, 0)) != 0) {
    return refused("I/O priority");
  }
  return {};
}

}  // namespace

Result<void, std::string> leave_callers_reach(uid_t caller) {
  // The cgroup first: its cpuset bounds the affinity set after it.
  if (auto left = leave_callers_cgroup(caller); !left) return left;
  return reset_scheduling();
}

void ignore_stop_signals() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) set_disposition(sig, SIG_IGN);
}

}  // namespace vorn::tunnel_provider
