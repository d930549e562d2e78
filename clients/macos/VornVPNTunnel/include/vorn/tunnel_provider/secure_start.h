// What vornvpn-tunnel does about its caller before it touches anything. A start through the
// set-uid bit (the kernel marks it secure) runs with root's rights but inherits what the
// caller chose: environment, umask, standard descriptors, ignored signals, a signal mask,
// resource limits, its cgroup and its scheduling, and its real uid and gid stay the caller's,
// which lets the caller signal it. So the program, in this order:
//
//   secure_start();                      // first thing: the caller's environment, signals, limits
//   parse the command line against getuid()
//   connect to the host's socket         // with the caller's rights, which end here:
//   become_root();                       // the caller checked: out of its reach from here on
//   leave_callers_reach(caller);         // its cgroup and scheduling; still single-threaded
//
// A refusal (an error text) means nothing was changed: the program says so and ends.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/result.h"

namespace vorn::tunnel_provider {

// Every start: an ignored signal is the one disposition that survives exec, and an ignored
// SIGCHLD alone makes waitpid report success for a child command that failed; the mask is
// emptied. When the start is secure, also the environment (replaced), the umask, closed
// standard descriptors (opened on /dev/null), the resource limits that matter (resource_limits
// below), the job-control signals of the caller's terminal (ignored, so that a terminal
// cannot freeze or quit root's work half done) and SIGPIPE (ignored: standard error is the
// caller's, who may close its reading end at any time, and a write there must fail rather
// than end a clean-up half way). An error text when a limit cannot be set.
Result<void, std::string> secure_start();

// Real, effective and saved uid and gid 0, no supplementary groups: the caller may no longer
// signal, stop or trace the process, and what it makes is root's, group included. An error
// text when the kernel refuses (the program is not set-uid root).
Result<void, std::string> become_root();

// Once root wholly, and before anything is changed or a thread started, what of the caller's
// process would still reach this one: a cgroup (v2) that the caller may write, or one above it
// (a delegated cgroup, such as a systemd user scope: its owner may write cgroup.freeze,
// cgroup.kill, memory.max or pids.max), is left for the root cgroup; the OOM score adjustment,
// scheduling policy, nice value, timer slack, CPU affinity and I/O priority are reset (0,
// SCHED_OTHER, 0, the kernel's 50 µs, every CPU the cpuset allows, none). Where cgroup v2 is not mounted, or only read-only, the
// caller cannot write it either. An error text when the process stays in a cgroup that
// `caller` may write or an attribute cannot be reset.
Result<void, std::string> leave_callers_reach(uid_t caller);

// Where this process's cgroup v2 lies, from the texts of /proc/self/cgroup and
// /proc/self/mountinfo: the top of a read-write mount of the whole hierarchy, and the cgroup's
// directory below it. None without a "0::" line or without such a mount.
struct CgroupPlace {
  std::filesystem::path top;
  std::filesystem::path own;
};
std::optional<CgroupPlace> cgroup_place(std::string_view proc_cgroup, std::string_view mountinfo);

// Stop signals ignored (SIGINT, SIGTERM, SIGHUP): for work that must run to its end once
// begun, such as a clean-up that a user started.
void ignore_stop_signals();

// The limits a secure start sets, whatever the caller left: none that would end a write, an
// allocation, a thread or the process half way (file size, data, address space, CPU time,
// descriptors, stack), and no core file of root's memory. Where the hard limit cannot be
// raised (root without CAP_SYS_RESOURCE) the soft one goes as high as the hard one allows, and
// a limit still below `least` refuses the start.
struct ResourceLimit {
  int resource;
  const char* name;  // for the refusal's text
  rlim_t soft;
  rlim_t hard;
  rlim_t least;
};
const std::vector<ResourceLimit>& resource_limits();

}  // namespace vorn::tunnel_provider
