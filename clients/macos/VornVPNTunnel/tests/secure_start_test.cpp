// What every start of vornvpn-tunnel undoes of its caller's signal state, and where it finds
// its cgroup (the rest of a secure start is tested on the installed program, set-uid, in the
// namespace tests).
#include "vorn/tunnel_provider/secure_start.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vorn::tunnel_provider {
namespace {

void on_signal(int) {}

void (*disposition(int sig))(int) {
  struct sigaction sa {};
  ::sigaction(sig, nullptr, &sa);
  return sa.sa_handler;
}

TEST(SecureStart, IgnoredSignalsAndTheMaskTheCallerLeftAreResetAndHandlersAreKept) {
  for (int sig : {SIGCHLD, SIGHUP, SIGTERM, SIGXFSZ}) ::signal(sig, SIG_IGN);
  ::signal(SIGUSR1, on_signal);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGCHLD);
  ASSERT_EQ(::sigprocmask(SIG_BLOCK, &blocked, nullptr), 0);

  ASSERT_TRUE(secure_start());
  for (int sig : {SIGCHLD, SIGHUP, SIGTERM, SIGXFSZ}) EXPECT_EQ(disposition(sig), SIG_DFL) << sig;
  EXPECT_EQ(disposition(SIGUSR1), &on_signal);
  sigset_t mask;
  ASSERT_EQ(::sigprocmask(SIG_BLOCK, nullptr, &mask), 0);
  EXPECT_EQ(sigismember(&mask, SIGTERM), 0);
  EXPECT_EQ(sigismember(&mask, SIGCHLD), 0);

  // With SIGCHLD ignored the kernel reaps a child itself and waitpid cannot tell its end.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(3);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
}

// /proc/self/cgroup and /proc/self/mountinfo as a cgroup v2 machine, a hybrid one, one without
// cgroup v2 and containers write them.
TEST(SecureStart, FindsItsCgroupOnAReadWriteMountOfTheWholeV2Hierarchy) {
  const std::string v2 = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/run-u7.scope\n";
  const std::string hybrid = "9:name=systemd:/\n6:freezer:/user/1000\n0::/user.slice/session-2.scope\n";
  const std::string debian =
      "22 1 254:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
      "35 24 0:30 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 rw,nsdelegate\n";
  const std::string with_v1 =
      "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "37 31 0:33 / /sys/fs/cgroup/freezer rw,relatime - cgroup cgroup rw,freezer\n"
      "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
  struct Case {
    const char* name;
    std::string cgroup, mountinfo;
    std::optional<std::pair<std::string, std::string>> place;  // top, own
  } cases[] = {
      {"cgroup v2", v2, debian,
       std::pair{"/sys/fs/cgroup", "/sys/fs/cgroup/user.slice/user-1000.slice/user@1000.service/app.slice/run-u7.scope"}},
      {"the root cgroup", "0::/\n", debian, std::pair{"/sys/fs/cgroup", "/sys/fs/cgroup"}},
      {"hybrid", hybrid, with_v1, std::pair{"/sys/fs/cgroup/unified", "/sys/fs/cgroup/unified/user.slice/session-2.scope"}},
      {"cgroup v1 only", "9:name=systemd:/\n6:freezer:/user/1000\n", with_v1, std::nullopt},
      {"not mounted (ip netns exec)", v2, "22 1 254:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n", std::nullopt},
      {"read-only mount", v2, "35 24 0:30 / /sys/fs/cgroup ro,nosuid,relatime - cgroup2 cgroup2 rw\n", std::nullopt},
      {"read-only super block", v2, "35 24 0:30 / /sys/fs/cgroup rw,nosuid,relatime - cgroup2 cgroup2 ro\n", std::nullopt},
      // Only a mount of the whole hierarchy has the root cgroup at its top.
      {"a subtree, then the whole", v2,
       "40 24 0:30 /user.slice /mnt/users rw,relatime - cgroup2 cgroup2 rw\n"
       "41 24 0:30 / /run/my\\040cgroups rw,relatime - cgroup2 cgroup2 rw\n",
       std::pair{"/run/my cgroups", "/run/my cgroups/user.slice/user-1000.slice/user@1000.service/app.slice/run-u7.scope"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto place = cgroup_place(c.cgroup, c.mountinfo);
    ASSERT_EQ(place.has_value(), c.place.has_value());
    if (!place) continue;
    EXPECT_EQ(place->top, c.place->first);
    EXPECT_EQ(place->own, c.place->second);
  }
}

}  // namespace
}  // namespace vorn::tunnel_provider
