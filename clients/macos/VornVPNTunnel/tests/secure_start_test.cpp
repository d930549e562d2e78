// What every start of vornvpn-tunnel undoes of its caller's signal state (the rest of a
// secure start is tested on the installed program, set-uid, in the namespace tests).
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

}  // namespace
}  // namespace vorn::tunnel_provider
