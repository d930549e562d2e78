// End to end on a real TUN device: applications in their own namespace reach servers in
// another one through the engine's TUN inbound with direct routing (see netns_topology.h).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <arpa/inet.h>
#include <string>

#include "netns/netns_topology.h"

namespace brimlet::netns {
namespace {

using namespace std::chrono_literals;

class TunNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = Topology::unavailable(); !why.empty()) {
      GTEST_SKIP() << "namespace test skipped: " << why;
    }
    topo_ = std::make_unique<Topology>(Topology::Paths{BRIMLET_TUN_DRIVER, VORN_PEER_DNS});
    std::string failed = topo_->up();
    ASSERT_TRUE(failed.empty()) << failed;
  }

  std::string sha256_in_app(const std::string& url) {
    RunResult r = topo_->in_app({"sh", "-c", "curl -sS --max-time 60 " + url + " | sha256sum"});
    return r.status == 0 ? r.out.substr(0, 64) : "<curl failed>";
  }

  std::unique_ptr<Topology> topo_;
};

// An address of the fake-DNS pool, 198.18.0.0/16.
bool is_pool_address(const std::string& text) {
  unsigned char a[4];
  return ::inet_pton(AF_INET, text.c_str(), a) == 1 && a[0] == 198 && a[1] == 18;
}

TEST_F(TunNetns, DigGetsPoolAddresses) {
  // Whichever server is asked, the fake DNS answers: the test DNS server would have given
  // server.test its real address, and nothing answers at the silent address.
  const std::string real = std::string("@") + Topology::kServer;
  const std::string silent = std::string("@") + Topology::kSilentResolver;
  RunResult first = topo_->in_app({"dig", "+short", "+time=3", "+tries=2", real, "server.test", "A"});
  RunResult second = topo_->in_app({"dig", "+short", "+time=3", "+tries=2", silent, "other.test", "A"});
  ASSERT_EQ(first.status, 0) << topo_->diagnostics();
  ASSERT_EQ(second.status, 0) << topo_->diagnostics();
  std::string a = first.out.substr(0, first.out.find('\n'));
  std::string b = second.out.substr(0, second.out.find('\n'));
  EXPECT_TRUE(is_pool_address(a)) << first.out;
  EXPECT_TRUE(is_pool_address(b)) << second.out;
  EXPECT_NE(a, b);
  // The same name keeps its address.
  RunResult again = topo_->in_app({"dig", "+short", "+time=3", "+tries=2", silent, "server.test", "A"});
  EXPECT_EQ(again.out.substr(0, again.out.find('\n')), a);
}

TEST_F(TunNetns, CurlByNameReachesTheServerInAnotherNamespace) {
  RunResult small = topo_->in_app({"curl", "-sS", "--max-time", "30", "http://server.test:8080/index.txt"});
  ASSERT_EQ(small.status, 0) << topo_->diagnostics();
  EXPECT_EQ(small.out, "hello through the tunnel\n");

  // 16 MiB down through the stack and the relay, byte for byte.
  RunResult local = run({"sha256sum", (topo_->dir() / "www" / "big.bin").string()});
  ASSERT_EQ(local.status, 0);
  EXPECT_EQ(sha256_in_app("http://server.test:8080/big.bin"), local.out.substr(0, 64)) << topo_->diagnostics();
}

TEST_F(TunNetns, UploadsByteExactAndHalfClosesByName) {
  // The client sends 16 MiB and closes its sending side; the server answers only after it
  // saw the end, with the hash and length of what arrived.
  const std::string file = (topo_->dir() / "www" / "big.bin").string();
  const std::string client =
      "import socket, sys\n"
      "c = socket.create_connection(('server.test', 9000), timeout=60)\n"
      "with open(sys.argv[1], 'rb') as f:\n"
      "    c.sendall(f.read())\n"
      "c.shutdown(socket.SHUT_WR)\n"
      "reply = b''\n"
      "while True:\n"
      "    d = c.recv(4096)\n"
      "    if not d:\n"
      "        break\n"
      "    reply += d\n"
      "print(reply.decode(), end='')\n";
  RunResult up = topo_->in_app({"python3", "-c", client, file}, 120s);
  ASSERT_EQ(up.status, 0) << topo_->diagnostics();
  RunResult local = run({"sha256sum", file});
  ASSERT_EQ(local.status, 0);
  EXPECT_EQ(up.out, local.out.substr(0, 64) + " " + std::to_string(16 * 1024 * 1024) + "\n")
      << topo_->diagnostics();
}

TEST_F(TunNetns, UdpEchoRoundTripsByNameAndByAddress) {
  const std::string client =
      "import socket, sys\n"
      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
      "s.settimeout(5)\n"
      "for i in range(3):\n"
      "    msg = ('ping %d via %s' % (i, sys.argv[1])).encode()\n"
      "    for attempt in range(3):\n"
      "        s.sendto(msg, (sys.argv[1], 7000))\n"
      "        try:\n"
      "            data, peer = s.recvfrom(65535)\n"
      "            break\n"
      "        except socket.timeout:\n"
      "            data = b''\n"
      "    print(data.decode())\n";
  for (const char* target : {"server.test", "10.200.0.2"}) {
    RunResult r = topo_->in_app({"python3", "-c", client, target});
    ASSERT_EQ(r.status, 0) << topo_->diagnostics();
    const std::string t(target);
    EXPECT_EQ(r.out, "ping 0 via " + t + "\nping 1 via " + t + "\nping 2 via " + t + "\n");
  }
}

TEST_F(TunNetns, Iperf3TransfersCompleteBothWays) {
  // iperf3 stops counting at the end message, which travels on its control connection and
  // may pass bytes still buffered on the data path: the receiver's count may trail the
  // sender's by what was in flight (the device's queue and the provider's pending packets,
  // the engine's packet channel, the stack's 1 MiB window, the relay and both kernel
  // sockets). Content is checked byte for byte above.
  constexpr std::uint64_t kBytes = 32 * 1024 * 1024;
  constexpr std::uint64_t kInFlight = 8 * 1024 * 1024;
  for (bool reverse : {false, true}) {
    SCOPED_TRACE(reverse ? "reverse" : "forward");
    std::vector<std::string> cmd = {"iperf3", "-c", "10.200.0.2", "-p", "5201", "-n", std::to_string(kBytes), "-J"};
    if (reverse) cmd.push_back("-R");
    RunResult r = topo_->in_app(cmd, 120s);
    ASSERT_EQ(r.status, 0) << r.out << topo_->diagnostics();
    auto json = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << r.out;
    const auto sent = json["end"]["sum_sent"]["bytes"].get<std::uint64_t>();
    const auto received = json["end"]["sum_received"]["bytes"].get<std::uint64_t>();
    EXPECT_GE(sent, kBytes);  // whole blocks: a sender may round up
    EXPECT_LE(received, sent);
    EXPECT_GE(received + kInFlight, sent);
  }
}

}  // namespace
}  // namespace brimlet::netns
