#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "entry/engine_doubles.h"
#include "entry/servers.h"

namespace brimlet {
namespace {

using namespace brimlet::testing;

// The engine runner as a newcomer uses it: started with a SOCKS port, fetched through with
// curl, stopped with Ctrl-C.
TEST(EngineRunner, ProxiesDirectlyUntilInterrupted) {
  const std::string body = random_body(64 * 1024);
  HttpOrigin origin(body);
  const std::uint16_t socks = free_port();
  const auto err = scratch_dir() / "runner.err";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!std::freopen(err.c_str(), "w", stderr)) _exit(126);
    const std::string port = std::to_string(socks);
    ::execl(VORNVPN_ENGINE_PATH, "vornvpn-engine", "--socks-port", port.c_str(), "--http-port",
            "0", "--dns", "127.0.0.1", nullptr);
    _exit(127);
  }
  bool listening = false;
  for (int i = 0; i < 6000 && !listening; ++i) {
    int fd = connect_loopback(socks);
    listening = fd >= 0;
    if (fd >= 0) ::close(fd);
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(listening);
  auto out = scratch_dir() / "runner.out";
  EXPECT_EQ(run_command("curl -sS --max-time 60 --socks5-hostname 127.0.0.1:" + std::to_string(socks) +
                        " -o '" + out.string() + "' http://127.0.0.1:" +
                        std::to_string(origin.port()) + "/"),
            0);
  EXPECT_EQ(read_file(out), body);
  ::kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string log = read_file(err);
  EXPECT_NE(log.find("[INFO] [SOCKS] 正在监听 127.0.0.1:" + std::to_string(socks)), std::string::npos)
      << log;
  EXPECT_NE(log.find("[INFO] [Brimlet] 已关闭 rt_id=1"), std::string::npos) << log;
}

TEST(EngineRunner, HelpListsTheOptionsAndBadOptionsFail) {
  const auto out = scratch_dir() / "help.out";
  EXPECT_EQ(run_command(std::string(VORNVPN_ENGINE_PATH) + " --help > '" + out.string() + "'"), 0);
  const std::string help = read_file(out);
  for (const char* option : {"--socks-port", "--http-port", "--dns", "--log-level", "--help"}) {
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(run_command(std::string(VORNVPN_ENGINE_PATH) + " --socks-port 70000 2>/dev/null"), 2);
  EXPECT_EQ(run_command(std::string(VORNVPN_ENGINE_PATH) + " --tun 2>/dev/null"), 2);
}

}  // namespace
}  // namespace brimlet
