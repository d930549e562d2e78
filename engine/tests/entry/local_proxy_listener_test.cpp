// What both local proxies' listeners must withstand from other programs on the machine:
// clients that never finish their handshake, and a process that runs out of descriptors.
#include "brimlet/proxy/local_proxy_listener.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "entry/accept_faults.h"
#include "entry/proxy_harness.h"
#include "entry/servers.h"

namespace brimlet {
namespace {

using namespace brimlet::testing;
using namespace std::chrono_literals;

// A client that dribbles its handshake or request head is closed once the time limit has
// passed; one that finishes in time is served.
TEST(LocalProxyListener, HandshakesThatDoNotFinishInTimeAreClosed) {
  LocalProxySettings settings;
  // Long enough that curl, started under load, still finishes its handshake in time.
  settings.handshake_timeout = 2s;
  ProxyHarness proxy(settings);
  struct Case {
    const char* name;
    std::uint16_t port;
    std::string start;
    std::string logged;
  } cases[] = {
      {"socks", proxy.socks_port(), std::string("\x05\x01", 2), "[DEBUG] [SOCKS] 握手超时, 关闭来自 127.0.0.1:"},
      {"http", proxy.http_port(), "GET http://origin.test/ HTTP/1.1\r\nHost: ori",
       "[DEBUG] [HTTP代理] 请求头读取超时, 关闭来自 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_loopback(c.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, c.start));
    const auto started = std::chrono::steady_clock::now();
    std::string how;
    EXPECT_EQ(read_to_end(fd, &how), "");
    EXPECT_EQ(how, "reset");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s) << "closed before the time limit";
    ::close(fd);
    EXPECT_TRUE(proxy.wait_log(c.logged));
  }
  HttpOrigin origin("in time");
  const std::string url = "http://origin.test:" + std::to_string(origin.port()) + "/";
  const auto out = scratch_dir() / "in-time";
  EXPECT_EQ(run_command("curl -sS --max-time 30 --socks5-hostname 127.0.0.1:" +
                        std::to_string(proxy.socks_port()) + " -o '" + out.string() + "' " + url),
            0);
  EXPECT_EQ(read_file(out), "in time");
  for (const std::string& text : proxy.log().texts()) {
    EXPECT_EQ(text.find("握手失败"), std::string::npos) << text;
  }
}

// Out of descriptors, an accept fails again and again: the listener says so once, waits and
// tries again, and serves the waiting client as soon as an accept succeeds.
TEST(LocalProxyListener, AcceptFailuresPauseTheListenerInsteadOfEndingIt) {
  AcceptFaults faults;
  std::optional<ProxyHarness> proxy;
  faults.run_filtered([&] { proxy.emplace(); });
  faults.fail(true);
  int fd = connect_loopback(proxy->socks_port());  // waits in the backlog
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, std::string("\x05\x01\x00", 3)));
  EXPECT_TRUE(proxy->wait_log("[WARN] [SOCKS] 监听器失败: Too many open files"));
  // Tried again after a pause, and failed again (said at debug level only).
  EXPECT_TRUE(proxy->wait_log("[DEBUG] [SOCKS] 监听器失败: Too many open files"));
  faults.fail(false);
  EXPECT_EQ(read_n(fd, 2), std::string("\x05\x00", 2));
  ::close(fd);
  std::size_t reported = 0;
  for (const std::string& t : proxy->log().texts()) {
    reported += t == "[WARN] [SOCKS] 监听器失败: Too many open files";
  }
  EXPECT_EQ(reported, 1u);
  proxy->stop();
  EXPECT_TRUE(proxy->wait_log("[INFO] [SOCKS] 监听器已退出"));
}

}  // namespace
}  // namespace brimlet
