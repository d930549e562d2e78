// What vornvpn-tunnel does about its caller before it touches anything. A start through the
// set-uid bit (the kernel marks it secure) runs with root's rights but inherits what the
// caller chose: environment, umask, standard descriptors, ignored signals, a signal mask and
// resource limits, and its real uid and gid stay the caller's, which lets the caller signal it.
// So the program, in this order:
//
//   secure_start();                      // first thing: the caller's environment, signals, limits
//   parse the command line against getuid()
//   become_root();                       // the caller checked: out of its reach from here on
//
// A refusal (an error text) means nothing was changed: the program says so and ends.
#pragma once

#include <sys/resource.h>

#include <string>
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
