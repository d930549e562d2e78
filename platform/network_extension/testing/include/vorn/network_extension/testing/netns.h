// Network namespaces that a test makes and removes itself, so that routes, rules, links and
// the resolver configuration it changes are never the machine's own. Names carry the test's
// pid; namespaces left by a test that crashed (its pid gone) are removed by the next one.
//
//   if (auto why = Namespace::unavailable(); !why.empty()) GTEST_SKIP() << why;
//   Namespace ns("app");                     // vne-app-<pid>
//   ns.run({"ip", "link", "add", ...});      // inside it
//   Namespace::Enter inside(ns);             // this thread (and threads it starts) in it
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "vorn/network_extension/process.h"
#include "vorn/unique_fd.h"

namespace vorn::ne::testing {

inline const char* ip_command() { return ::access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip"; }

// Runs argv (argv[0] a path) and gives its output; "<failed: ...>" when it did not exit 0.
inline std::string command(std::vector<std::string> argv, std::chrono::milliseconds limit = std::chrono::seconds(20),
                           CommandOutput output = CommandOutput::kBoth) {
  if (!argv.empty() && argv[0] == "ip") argv[0] = ip_command();
  auto r = run_command(argv, limit, output);
  if (!r) return "<failed: " + r.error().message() + ">";
  if (r->exit_code != 0) return "<failed: exit " + std::to_string(r->exit_code) + ": " + r->output + ">";
  return r->output;
}

inline bool succeeds(std::vector<std::string> argv) { return command(std::move(argv)).rfind("<failed", 0) != 0; }

class Namespace {
 public:
  // Why namespace tests cannot run here; empty when they can.
  static std::string unavailable() {
    if (::geteuid() != 0) return "network namespaces and TUN devices need root";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is not available";
    const std::string probe = "vne-probe-" + std::to_string(::getpid());
    if (!succeeds({"ip", "netns", "add", probe})) return "cannot create network namespaces";
    succeeds({"ip", "netns", "del", probe});
    return "";
  }

  explicit Namespace(const std::string& role) : name_("vne-" + role + "-" + std::to_string(::getpid())) {
    remove_stale();
    succeeds({"ip", "netns", "del", name_});
    created_ = succeeds({"ip", "netns", "add", name_});
    if (created_) succeeds({"ip", "-n", name_, "link", "set", "lo", "up"});
  }
  ~Namespace() {
    if (created_) succeeds({"ip", "netns", "del", name_});
  }
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  bool created() const { return created_; }
  const std::string& name() const { return name_; }
  // `ip -n <name> args...`, its standard output only (so that warnings about other
  // namespaces coming and going never end up in a snapshot).
  std::string ip(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"ip", "-n", name_};
    argv.insert(argv.end(), args.begin(), args.end());
    return command(argv, std::chrono::seconds(20), CommandOutput::kStandardOutputOnly);
  }
  // A command inside the namespace.
  std::string exec(std::vector<std::string> argv) const {
    std::vector<std::string> full = {ip_command(), "netns", "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    return command(full);
  }

  // The calling thread works in the namespace while this lives (threads it starts
  // meanwhile stay there).
  class Enter {
   public:
    explicit Enter(const Namespace& ns)
        : home_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)),
          target_(::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC)) {
      entered_ = home_ && target_ && ::setns(target_.get(), CLONE_NEWNET) == 0;
    }
    ~Enter() {
      if (entered_) (void)::setns(home_.get(), CLONE_NEWNET);
    }
    bool entered() const { return entered_; }

   private:
    UniqueFd home_, target_;
    bool entered_ = false;
  };

 private:
  // Namespaces of earlier runs whose test process is gone.
  static void remove_stale() {
    std::istringstream lines(command({"ip", "netns", "list"}));
    for (std::string line; std::getline(lines, line);) {
      const std::string name = line.substr(0, line.find(' '));
      if (name.rfind("vne-", 0) != 0) continue;
      const std::string pid = name.substr(name.rfind('-') + 1);
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (::access(("/proc/" + pid).c_str(), F_OK) == 0) continue;
      succeeds({"ip", "netns", "del", name});
    }
  }

  std::string name_;
  bool created_ = false;
};

}  // namespace vorn::ne::testing
