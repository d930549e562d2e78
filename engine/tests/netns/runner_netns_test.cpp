// The engine runner's direct connections to names, in a namespace whose resolver knows no
// server at all: only the hosts file (bound over /etc/hosts by `ip netns exec`) knows the
// origin's name, so a connection arrives only if the direct outbound asks the system's
// resolver, as it must, and not the DNS servers given to the engine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "netns/netns_topology.h"

namespace brimlet::netns {
namespace {

using namespace std::chrono_literals;

class RunnerNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = namespaces_unavailable(); !why.empty()) {
      GTEST_SKIP() << "namespace test skipped: " << why;
    }
    remove_stale_namespaces({"vt-run-"});
    const std::string id = std::to_string(::getpid());
    ns_ = "vt-run-" + id;
    dir_ = std::filesystem::temp_directory_path() / ("vorn-runner-netns-" + id);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "www");
    std::ofstream(dir_ / "www" / "index.txt") << "found through the hosts file\n";
    ASSERT_TRUE(ok({"ip", "netns", "add", ns_}));
    ASSERT_TRUE(ok({"ip", "-n", ns_, "link", "set", "lo", "up"}));
    std::filesystem::create_directories("/etc/netns/" + ns_);
    std::ofstream("/etc/netns/" + ns_ + "/hosts") << "127.0.0.1 localhost\n127.0.0.1 hostsonly.test\n";
    // A resolver address where nothing answers, inside the namespace.
    std::ofstream("/etc/netns/" + ns_ + "/resolv.conf")
        << "nameserver 127.0.0.53\noptions timeout:1 attempts:1\n";
    origin_ = Child(in_ns({"python3", "-m", "http.server", "8080", "--bind", "127.0.0.1",
                           "--directory", (dir_ / "www").string()}),
                    log("origin.err"));
    runner_ = Child(in_ns({VORNVPN_ENGINE_PATH, "--socks-port", "1086", "--http-port", "1087",
                           "--dns", "127.0.0.53", "--log-level", "debug"}),
                    log("runner.err"));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!(listening(8080) && listening(1086) && listening(1087))) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << tail_of(log("runner.err"));
      std::this_thread::sleep_for(100ms);
    }
  }

  void TearDown() override {
    runner_.stop();
    origin_.stop();
    if (!ns_.empty()) {
      ok({"ip", "netns", "del", ns_});
      std::error_code ec;
      std::filesystem::remove_all("/etc/netns/" + ns_, ec);
      std::filesystem::remove_all(dir_, ec);
    }
  }

  std::vector<std::string> in_ns(std::vector<std::string> argv) const {
    std::vector<std::string> full = {"ip", "netns", "exec", ns_};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }
  std::string log(const char* name) const { return (dir_ / name).string(); }
  bool listening(int port) const {
    RunResult r = run(in_ns({"ss", "-H", "-ltn", "sport", "=", ":" + std::to_string(port)}), 10s);
    return r.status == 0 && !r.out.empty();
  }

  std::string ns_;
  std::filesystem::path dir_;
  Child origin_;
  Child runner_;
};

TEST_F(RunnerNetns, DirectDialsResolveNamesThroughTheSystemResolver) {
  struct Case {
    const char* name;
    std::vector<std::string> proxy;
  } cases[] = {
      {"socks5 with the name", {"--socks5-hostname", "127.0.0.1:1086"}},
      {"socks4a", {"--socks4a", "127.0.0.1:1086"}},
      {"http plain request", {"-x", "http://127.0.0.1:1087"}},
      {"http CONNECT", {"-p", "-x", "http://127.0.0.1:1087"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> curl = {"curl", "-sS", "--max-time", "10"};
    curl.insert(curl.end(), c.proxy.begin(), c.proxy.end());
    curl.push_back("http://hostsonly.test:8080/index.txt");
    const auto started = std::chrono::steady_clock::now();
    RunResult r = run(in_ns(curl), 20s, log("curl.err"));
    EXPECT_EQ(r.status, 0) << tail_of(log("curl.err")) << tail_of(log("runner.err"));
    EXPECT_EQ(r.out, "found through the hosts file\n");
    // No DNS server is waited for: the hosts file answers at once.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
  EXPECT_EQ(tail_of(log("runner.err"), 1000).find("all dns servers failed"), std::string::npos);
}

}  // namespace
}  // namespace brimlet::netns
