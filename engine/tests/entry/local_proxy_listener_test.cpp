// What both local proxies' listeners must withstand from other programs on the machine:
// clients that never finish their handshake, and a process that runs out of descriptors.
#include "brimlet/proxy/local_proxy_listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "entry/proxy_harness.h"
#include "entry/servers.h"
#include "vorn/async/time.h"

namespace brimlet {
namespace {

using namespace brimlet::testing;
using namespace std::chrono_literals;

// A client that dribbles its handshake or request head is closed once the time limit has
// passed; one that finishes in time is served.
TEST(LocalProxyListener, HandshakesThatDoNotFinishInTimeAreClosed) {
  LocalProxySettings settings;
  settings.handshake_timeout = 300ms;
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
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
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

// Descriptors that the test holds until none is left for the listener's accept.
class DescriptorHog {
 public:
  // Lowers the soft limit to a little above what is open now and takes every free one.
  DescriptorHog() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(highest);
    rlimit lower = saved_;
    lower.rlim_cur = static_cast<rlim_t>(highest) + 64;
    ::setrlimit(RLIMIT_NOFILE, &lower);
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
  }
  ~DescriptorHog() {
    release(fds_.size());
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  void release(std::size_t n) {
    for (; n > 0 && !fds_.empty(); --n) {
      ::close(fds_.back());
      fds_.pop_back();
    }
  }

 private:
  rlimit saved_{};
  std::vector<int> fds_;
};

// Out of descriptors, an accept fails again and again: the listener says so once, waits and
// tries again, and serves the waiting client as soon as a descriptor is free.
TEST(LocalProxyListener, AcceptFailuresPauseTheListenerInsteadOfEndingIt) {
  ProxyHarness proxy;
  // UBSan's first check of a virtual call through a new pair of types needs two descriptors
  // of its own (it probes the vtable's memory through a pipe): the calls the listener makes
  // while none is free are made once beforehand (an accept, a pause that ends).
  int early = connect_loopback(proxy.socks_port());
  ASSERT_TRUE(send_all(early, std::string("\x05\x01\x00", 3)));
  EXPECT_EQ(read_n(early, 2), std::string("\x05\x00", 2));
  ::close(early);
  {
    vorn::async::CurrentThreadRuntime rt;
    auto [tx, rx] = shutdown_signal();
    rt.block_on([](ShutdownReceiver rx) -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      (void)co_await (vorn::async::sleep(1ms) || rx.recv());
    }(std::move(rx)));
  }
  std::optional<DescriptorHog> hog(std::in_place);
  hog->release(1);
  int fd = connect_loopback(proxy.socks_port());  // takes the last free descriptor
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, std::string("\x05\x01\x00", 3)));
  EXPECT_TRUE(proxy.wait_log("[WARN] [SOCKS] 监听器失败: Too many open files"));
  std::this_thread::sleep_for(300ms);  // several accepts fail meanwhile
  hog.reset();
  EXPECT_EQ(read_n(fd, 2), std::string("\x05\x00", 2));
  ::close(fd);
  std::size_t reported = 0;
  for (const std::string& t : proxy.log().texts()) {
    reported += t == "[WARN] [SOCKS] 监听器失败: Too many open files";
  }
  EXPECT_EQ(reported, 1u);
  EXPECT_TRUE(proxy.log().contains("[DEBUG] [SOCKS] 监听器失败: Too many open files"));
  proxy.stop();
  EXPECT_TRUE(proxy.log().contains("[INFO] [SOCKS] 监听器已退出"));
}

}  // namespace
}  // namespace brimlet
