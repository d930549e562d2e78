/*
 * Runs the engine binary as its own process and checks it only from outside. In the first test a
 * forked child lowers its open-file limit, sends stderr to a file and execs the engine; the parent
 * then polls until the SOCKS port accepts, fetches through it, tries to point each proxy at the
 * other, interrupts it, and reads the log. The remaining tests run the binary through a shell
 * command and check only the exit code and stderr for help, bad options and a port already held.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "entry/engine_doubles.h"
#include "entry/servers.h"

namespace brimlet {
namespace {

using namespace brimlet::testing;

// The engine runner as a newcomer uses it: started with a SOCKS port and an HTTP port, fetched
// through with curl, stopped with Ctrl-C. Neither proxy lets a request through to the other
// (or itself): the engine never connects to its own listeners.
TEST(EngineRunner, ProxiesDirectlyUntilInterrupted) {
  // 64 KiB of random data, so a truncated or mixed-up transfer does not match.
  const std::string body = random_body(64 * 1024);
  HttpOrigin origin(body);
  const std::uint16_t socks = free_port();
  std::uint16_t http = free_port();
  while (http == socks) http = free_port();
  const auto err = scratch_dir() / "runner.err";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // In the child, exit code 126 means stderr could not be redirected and 127 means `execl`
  // returned; both differ from the engine's own 0, 1 and 2.
  if (pid == 0) {
    if (!std::freopen(err.c_str(), "w", stderr)) _exit(126);
    // A low soft limit on open files, as a login shell often has; the runner raises it.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // With a hard limit of 4096 the soft limit becomes 256; with a hard limit of 100 it stays 100.
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 256);
    ::setrlimit(RLIMIT_NOFILE, &files);
    const std::string port = std::to_string(socks);
    const std::string http_port = std::to_string(http);
    ::execl(VORNVPN_ENGINE_PATH, "vornvpn-engine", "--socks-port", port.c_str(), "--http-port",
            http_port.c_str(), "--dns", "127.0.0.1", nullptr);
    _exit(127);
  }
  bool listening = false;
  // Up to 6000 probes 10 ms apart, about 60 s; each probe connection is closed at once.
  for (int i = 0; i < 6000 && !listening; ++i) {
    int fd = connect_loopback(socks);
    listening = fd >= 0;
    if (fd >= 0) ::close(fd);
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(listening);
  rlimit files{};
  // A null new limit makes `prlimit` only read the child's limits; a soft limit equal to the hard
  // one shows the runner raised it.
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &files), 0);
  EXPECT_EQ(files.rlim_cur, files.rlim_max);
  auto out = scratch_dir() / "runner.out";
  EXPECT_EQ(run_command("curl -sS --max-time 60 --socks5-hostname 127.0.0.1:" + std::to_string(socks) +
                        " -o '" + out.string() + "' http://127.0.0.1:" +
                        std::to_string(origin.port()) + "/"),
            0);
  EXPECT_EQ(read_file(out), body);
  // SOCKS toward the HTTP proxy's own port must fail; the log check below shows the engine refused
  // it as one of its own listeners.
  EXPECT_NE(run_command("curl -sS --max-time 60 --socks5-hostname 127.0.0.1:" + std::to_string(socks) +
                        " -o /dev/null http://127.0.0.1:" + std::to_string(http) + "/ 2>/dev/null"),
            0);
  // `-f` turns an HTTP error status into a failure; using "localhost" covers a name as well as a
  // literal address.
  EXPECT_NE(run_command("curl -sS --max-time 60 -f -x http://127.0.0.1:" + std::to_string(http) +
                        " -o /dev/null http://localhost:" + std::to_string(socks) + "/ 2>/dev/null"),
            0);
  ::kill(pid, SIGINT);
  // The optional is empty if the process has not exited within the bound, and the assertion then
  // stops the test.
  const auto status = vorn::bounded_wait::exit_status_within(pid, "vornvpn-engine to exit after SIGINT");
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  const std::string log = read_file(err);
  EXPECT_NE(log.find("[INFO] [SOCKS] 正在监听 127.0.0.1:" + std::to_string(socks)), std::string::npos)
      << log;
  EXPECT_NE(log.find("[INFO] [Brimlet] 已关闭 rt_id=1"), std::string::npos) << log;
  EXPECT_NE(log.find("[WARN] [SOCKS] 握手失败: 拒绝连接到本机代理自身的监听地址: 127.0.0.1:" +
                     std::to_string(http)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[WARN] [HTTP代理] 握手失败: 拒绝连接到本机代理自身的监听地址: localhost:" +
                     std::to_string(socks)),
            std::string::npos)
      << log;
}

TEST(EngineRunner, HelpListsTheOptionsAndBadOptionsFail) {
  const auto out = scratch_dir() / "help.out";
  EXPECT_EQ(run_command(std::string(VORNVPN_ENGINE_PATH) + " --help > '" + out.string() + "'"), 0);
  const std::string help = read_file(out);
  for (const char* option : {"--socks-port", "--http-port", "--dns", "--log-level", "--help"}) {
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
  // Each refused before anything starts, with exit code 2 and the reason.
  struct Case {
    const char* args;
    const char* says;
  } cases[] = {
      {"--socks-port 70000", "--socks-port: not a port: 70000"},
      {"--tun", "unknown option --tun"},
      {"--dns ''", "--dns needs at least one address"},
      {"--dns ' , '", "--dns needs at least one address"},
      {"--dns 127.0.0.1,resolver.test", "--dns: not an IP address: resolver.test"},
      {"--log-level bogus", "--log-level: not a level: bogus"},
      {"--dns --log-level debug", "--dns needs a value, not --log-level"},
      {"--http-port", "--http-port needs a value"},
      {"--socks-port 0 --http-port 0", "--socks-port and --http-port are both 0"},
  };
  // Every case writes to the same file, and each run's `2>` redirect overwrites it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const auto err = scratch_dir() / "bad.err";
    // Exit code 2 marks a refused option, unlike the 1 of a failed start in the test below.
    EXPECT_EQ(run_command(std::string(VORNVPN_ENGINE_PATH) + " " + c.args + " 2> '" +
                          err.string() + "'"),
              2);
    EXPECT_NE(read_file(err).find(c.says), std::string::npos) << read_file(err);
  }
}

// A port that another program holds stops the start, and the message says which address.
TEST(EngineRunner, ABindErrorNamesTheAddress) {
  std::uint16_t taken = 0;
  // `holder` keeps the port occupied for the whole engine run and is closed only after the checks.
  const int holder = listen_loopback(&taken);
  ASSERT_GE(holder, 0);
  const auto err = scratch_dir() / "bind.err";
  EXPECT_EQ(run_command(std::string(VORNVPN_ENGINE_PATH) + " --socks-port " +
                        std::to_string(taken) + " --http-port 0 --dns 127.0.0.1 2> '" +
                        err.string() + "'"),
            1);
  EXPECT_NE(read_file(err).find("start failed: 127.0.0.1:" + std::to_string(taken) +
                                ": Address already in use"),
            std::string::npos)
      << read_file(err);
  ::close(holder);
}

}  // namespace
}  // namespace brimlet
