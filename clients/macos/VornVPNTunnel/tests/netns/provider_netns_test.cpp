// vornvpn-tunnel as users run it, started by the host's tunnel session inside namespaces the
// test made: traffic by name through the node, smart and global routing, the direct range,
// both local proxies, the PAC file, what crosses the outside link, reconnects, and the
// settings taken back after a stop and after the provider is killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "provider_world.h"
#include "vorn/network_extension/rtnetlink.h"
#include "vorn/tunnel_provider/packet_tunnel_provider.h"
#include "vorn/unique_fd.h"

namespace vorn::tunnel_provider::testing {
namespace {

namespace fs = std::filesystem;
using S = ne::TunnelStatus;

class ProviderInNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = ProviderWorld::unavailable(); !why.empty()) GTEST_SKIP() << "namespace test skipped: " << why;
    oslog::configure({.syslog = false});
    world_ = std::make_unique<ProviderWorld>();
    const std::string e = world_->up();
    ASSERT_EQ(e, "") << world_->diagnostics();
  }
  void TearDown() override {
    session_.reset();
    world_.reset();
  }

  ne::TunnelSession& session() {
    if (!session_) {
      session_ = std::make_unique<ne::TunnelSession>(world_->session_settings(),
                                                     [this](const ne::StatusEvent& e) { events_.push(e); });
    }
    return *session_;
  }
  ne::StatusEvent until(S status, std::chrono::milliseconds limit = vorn::bounded_wait::kPassingPathLimit) {
    auto v = events_.wait([&](const auto& e) { return !e.empty() && e.back().status == status; }, limit);
    return v.empty() ? ne::StatusEvent{} : v.back();
  }
  // Starts the tunnel and waits until it is up.
  void connect(const ne::TunnelOptions& options) {
    ASSERT_TRUE(session().start(options));
    ASSERT_EQ(until(S::kConnected).status, S::kConnected) << provider_log();
  }
  void disconnect() {
    session().stop();
    const ne::StatusEvent last = until(S::kDisconnected);
    EXPECT_EQ(last.status, S::kDisconnected);
    EXPECT_FALSE(last.error) << last.error->to_string();
  }

  // The provider's lines as the host logged them.
  std::string provider_log() const {
    std::string out;
    for (const auto& t : log_.texts()) out += t + "\n";
    return out;
  }
  std::size_t provider_lines(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& t : log_.texts()) n += t.find(text) != std::string::npos;
    return n;
  }
  // Whether a line with `text` reached the host's log within the passing path's limit: the
  // provider's log comes through its standard error, after what the line tells of is done.
  bool logged(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + vorn::bounded_wait::kPassingPathLimit;
    while (provider_lines(text) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    return provider_lines(text) > 0;
  }
  // The first line of the host's log with `text`; empty when there is none.
  std::string provider_line(const std::string& text) const {
    for (const auto& t : log_.texts()) {
      if (t.find(text) != std::string::npos) return t;
    }
    return "";
  }
  std::optional<pid_t> provider_pid() const {
    static const std::regex started("tunnel provider started, pid ([0-9]+)");
    std::optional<pid_t> pid;
    for (const auto& t : log_.texts()) {
      std::smatch m;
      if (std::regex_search(t, m, started)) pid = static_cast<pid_t>(std::stol(m[1]));
    }
    return pid;
  }

  // vornvpn-tunnel run by hand as README shows it, with global options from a file and its
  // log in `log`, once it says its tunnel is ready (a failure of the test otherwise).
  // The provider as README runs it by hand: options from a file.
  std::vector<std::string> manual_command() {
    const auto file = world_->dir() / "options.json";
    EXPECT_TRUE(write_file_atomic(file, ne::options_to_json(world_->options("global")).dump(), 0600));
    std::vector<std::string> argv = world_->session_settings().arguments;
    argv.insert(argv.begin(), "ip");
    argv.push_back("--options");
    argv.push_back(file.string());
    return argv;
  }
  Child run_by_hand(const std::filesystem::path& log) {
    Child provider(manual_command(), log.string());
    bool ready = false;
    for (int i = 0; i < 1200 && !ready; ++i) {
      ready = read_file(log).value_or("").find("tunnel settings applied, tunnel ready") != std::string::npos;
      if (!ready) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(ready) << "waited for \"tunnel ready\" in the provider's log:\n" << read_file(log).value_or("");
    return provider;
  }
  // The clean-up by hand, inside the provider's namespace.
  std::vector<std::string> cleanup_command() const {
    std::vector<std::string> cleanup = world_->session_settings().arguments;
    cleanup.erase(cleanup.begin(), cleanup.begin() + 3);  // netns exec <name>
    cleanup.push_back("--cleanup");
    return cleanup;
  }

  std::size_t node_tunnels(peers::TunnelRecord::Kind kind, const std::string& address) {
    std::size_t n = 0;
    for (const auto& t : world_->node().tunnels()) n += t.kind == kind && t.address == address;
    return n;
  }

  // Packets on the outside link that none of the allowed kinds explains.
  static std::vector<std::string> leaks(const std::vector<SeenPacket>& packets,
                                        const std::function<bool(const SeenPacket&)>& allowed) {
    std::vector<std::string> out;
    for (const auto& p : packets) {
      // The kernel's own link-scope messages (neighbour discovery, multicast listener
      // reports) when a link comes up carry nothing of anyone's traffic.
      const bool link_scope = p.line.find("ICMP6") != std::string::npos && p.dst.starts_with("ff02:") &&
                              (p.src == "::" || p.src.starts_with("fe80:"));
      if (p.family == "IP6" && !link_scope) out.push_back(p.line);
      if (p.family == "IP" && !allowed(p)) out.push_back(p.line);
    }
    return out;
  }
  static bool between(const SeenPacket& p, const std::string& a, const std::string& b) {
    return (p.src == a && p.dst == b) || (p.src == b && p.dst == a);
  }
  // The QUIC links to the nodes, and a node host's word that nothing listens there (while
  // the node is down).
  bool node_link(const SeenPacket& p) const {
    for (const auto& [name, port] : world_->node_ports()) {
      const std::string address = world_->node(name).address();
      if (!between(p, kCliAddress, address)) continue;
      if (p.line.find("ICMP " + address + " udp port") != std::string::npos) return true;
      if (p.line.find("UDP") != std::string::npos && (p.sport == port || p.dport == port)) return true;
    }
    return false;
  }
  // The tunnel's own link to the API server, and its lookup of the API host.
  bool api_link(const SeenPacket& p) const {
    if (p.line.find("UDP") == std::string::npos) return false;
    const int port = world_->api().port();
    return (between(p, kCliAddress, kApiAddress) && (p.sport == port || p.dport == port)) ||
           (between(p, kCliAddress, kLocalDns) && (p.sport == 53 || p.dport == 53));
  }
  // The resolver before the tunnel was asked for nothing but these names.
  std::vector<std::string> lookups_other_than(const std::set<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& q : world_->local_dns().queries()) {
      if (!names.count(q.name)) out.push_back(q.name);
    }
    return out;
  }

  oslog::CaptureSink log_;
  std::unique_ptr<ProviderWorld> world_;
  std::unique_ptr<ne::TunnelSession> session_;
  ne::testing::Inbox<ne::StatusEvent> events_;
};

TEST_F(ProviderInNamespaces, GlobalModeCarriesNamesThroughTheNodeAndTakesEverythingBackOnStop) {
  const std::string before = world_->snapshot();
  Capture outside = world_->capture(world_->veth(), "outside");
  ASSERT_TRUE(outside.ready());
  connect(world_->options("global"));
  Capture tun = world_->capture("vorn0", "tun");
  ASSERT_TRUE(tun.ready());

  // The tunnel's API link fetched the node list.
  ASSERT_TRUE(world_->api().wait_for_requests(1, 20s)) << provider_log();
  EXPECT_EQ(world_->api().requests()[0].message.type(), VPN_NODES);
  EXPECT_EQ(world_->api().requests()[0].message.vpn_nodes_request().device_id(), "DEVICE-WORLD");

  // Names resolve to the fake pool, and what is asked by name reaches the node by name.
  const std::string answer = world_->in_cli({"dig", "+short", "+time=3", "+tries=1", "web.test"}).out;
  EXPECT_TRUE(answer.starts_with("198.18.") || answer.starts_with("198.19.")) << answer << world_->diagnostics();
  EXPECT_EQ(world_->curl("http://web.test:8080/index.txt"), kPage) << world_->diagnostics() << provider_log();
  EXPECT_EQ(node_tunnels(peers::TunnelRecord::Kind::kTcp, "web.test:8080"), 1u);
  EXPECT_EQ(world_->udp_echo("echo.test", kEchoPort, "ping through the node"), "ping through the node");
  EXPECT_EQ(node_tunnels(peers::TunnelRecord::Kind::kUdp, "echo.test:7000"), 1u);
  // A domestic address goes through the node too in global mode.
  EXPECT_EQ(world_->curl("http://1.2.3.30:8080/index.txt"), kPage);
  EXPECT_EQ(node_tunnels(peers::TunnelRecord::Kind::kTcp, "1.2.3.30:8080"), 1u);
  // The direct range stays outside the tunnel.
  EXPECT_EQ(world_->curl("http://10.72.0.40:8080/index.txt"), kPage);
  EXPECT_EQ(world_->udp_echo(kDirectAddress, kEchoPort, "direct"), "direct");
  // Both local proxies.
  EXPECT_EQ(world_->curl("http://web.test:8080/index.txt", {"-x", "http://127.0.0.1:1087"}), kPage);
  EXPECT_EQ(world_->curl("http://web.test:8080/index.txt", {"--socks5-hostname", "127.0.0.1:1086"}), kPage);
  EXPECT_EQ(node_tunnels(peers::TunnelRecord::Kind::kTcp, "web.test:8080"), 3u);
  EXPECT_EQ(read_file(world_->state() / "proxy.pac").value_or("<missing>"), proxy_auto_configuration_script(1086));
  // The proxy files are for every application; the kept options and the auth text are not.
  auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
  };
  EXPECT_EQ(mode_of(world_->state()), 0755u);
  EXPECT_EQ(mode_of(world_->state() / "proxy.pac"), 0644u);
  EXPECT_EQ(mode_of(world_->state() / "defaults"), 0700u);
  EXPECT_EQ(mode_of(world_->state() / "keychain"), 0700u);
  // IPv6 fails at once instead of leaving outside.
  auto v6 = world_->in_cli({"curl", "-sS", "--max-time", "5", "-6", "http://[fd72::2]:8080/index.txt"}, 10s);
  EXPECT_NE(v6.status, 0);

  const auto on_tun = tun.stop();  // before its interface goes
  disconnect();
  const auto seen = outside.stop();
  EXPECT_EQ(leaks(seen, [&](const SeenPacket& p) { return node_link(p) || api_link(p) || p.src == kDirectAddress ||
                                                          p.dst == kDirectAddress; }),
            std::vector<std::string>{});
  EXPECT_EQ(lookups_other_than({kApiHost}), std::vector<std::string>{});
  std::size_t direct_outside = 0;
  for (const auto& p : seen) direct_outside += p.dst == kDirectAddress;
  EXPECT_GT(direct_outside, 0u);
  std::size_t tunnelled = 0;
  for (const auto& p : on_tun) {
    EXPECT_NE(p.dst, kDirectAddress) << p.line;
    tunnelled += p.dst.starts_with("198.18.");
  }
  EXPECT_GT(tunnelled, 0u);

  EXPECT_EQ(world_->snapshot(), before);
  for (const char* file : {"network.journal", "resolv.conf.backup", "proxy.pac", "proxy.env"}) {
    EXPECT_FALSE(std::filesystem::exists(world_->state() / file)) << file;
  }
  EXPECT_EQ(provider_lines(kNodeAuth), 0u) << provider_log();
  for (const auto& t : log_.texts()) {
    if (t.find("TunnelProvider <") != std::string::npos) {
      EXPECT_EQ(t.find("DEVICE-WORLD"), std::string::npos) << t;
    }
  }
}

TEST_F(ProviderInNamespaces, SmartModeSendsDomesticDestinationsDirectAndTheRestThroughTheNode) {
  Capture outside = world_->capture(world_->veth(), "outside");
  ASSERT_TRUE(outside.ready());
  connect(world_->options("smart"));

  // A domestic site by name (the site list) and a domestic address (the country database).
  EXPECT_EQ(world_->curl("http://cn-site.test:8080/index.txt"), kPage) << world_->diagnostics() << provider_log();
  EXPECT_EQ(world_->curl("http://1.2.3.30:8080/index.txt"), kPage);
  // A domestic name over UDP, like the domestic site's TCP dial above: the provider's own
  // lookup asks the resolver from before the tunnel, not the fake DNS.
  EXPECT_EQ(world_->udp_echo("udp-cn.test", kEchoPort, "domestic datagram"), "domestic datagram")
      << provider_log();
  // Everything else through the node.
  EXPECT_EQ(world_->curl("http://web.test:8080/index.txt"), kPage);

  EXPECT_EQ(node_tunnels(peers::TunnelRecord::Kind::kTcp, "web.test:8080"), 1u);
  for (const auto& t : world_->node().tunnels()) {
    EXPECT_EQ(t.address.find("cn-site.test"), std::string::npos);
    EXPECT_EQ(t.address.find("1.2.3.30"), std::string::npos);
    EXPECT_EQ(t.address.find("udp-cn.test"), std::string::npos);
  }
  bool asked = false;
  for (const auto& q : world_->local_dns().queries()) {
    asked |= q.name == "udp-cn.test" && q.from.starts_with(std::string(kCliAddress) + ":");
  }
  EXPECT_TRUE(asked);

  disconnect();
  const auto seen = outside.stop();
  EXPECT_EQ(leaks(seen,
                  [&](const SeenPacket& p) {
                    // The provider's own lookup of the domestic name goes where the API host's does.
                    return node_link(p) || api_link(p) || between(p, kCliAddress, kDomesticAddress);
                  }),
            std::vector<std::string>{});
  EXPECT_EQ(lookups_other_than({kApiHost, "udp-cn.test", "cn-site.test"}), std::vector<std::string>{});
}

TEST_F(ProviderInNamespaces, AKilledProviderIsCleanedUpAndTheSettingsEqualTheSnapshot) {
  const std::string before = world_->snapshot();
  connect(world_->options("global"));
  ASSERT_NE(world_->snapshot(), before);
  auto pid = provider_pid();
  ASSERT_TRUE(pid) << provider_log();
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  const ne::StatusEvent last = until(S::kDisconnected);
  ASSERT_TRUE(last.error);
  EXPECT_EQ(last.error->code, ne::kProviderExited);
  // A killed provider undid nothing itself: its clean-up did.
  EXPECT_EQ(world_->snapshot(), before);
  EXPECT_FALSE(std::filesystem::exists(world_->state() / "network.journal"));
}

TEST_F(ProviderInNamespaces, StartErrorsReachTheHostWithTheirTexts) {
  const std::string before = world_->snapshot();
  // Nothing kept yet: no options to start with.
  ASSERT_TRUE(session().start(std::nullopt));
  ne::StatusEvent last = until(S::kDisconnected);
  ASSERT_TRUE(last.error);
  EXPECT_EQ(*last.error, (ne::ProviderError{"com.dorvex.vpn1.Tunnel", -1, "No tunnel options available"}));
  ASSERT_TRUE(session().wait_until_disconnected(10s));
  EXPECT_EQ(world_->snapshot(), before);

  // Empty options name no node: the engine refuses them and the start fails without the wait.
  events_.clear();
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(session().start(ne::TunnelOptions{}));
  last = until(S::kDisconnected);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  ASSERT_TRUE(last.error);
  // The engine's own reason, not a timeout.
  EXPECT_EQ(last.error->domain, "com.dorvex.vpn1.Tunnel");
  EXPECT_EQ(last.error->code, -3);
  EXPECT_NE(last.error->description.find("invalid IP address syntax"), std::string::npos) << last.error->to_string();
  EXPECT_EQ(provider_lines("brimlet_start params: server=:0, mode=smart, http_proxy=0, socks_proxy=0, "
                           "direct_cidrs=, fastest_mode=false, cluster=true"),
            1u)
      << provider_log();
  ASSERT_TRUE(session().wait_until_disconnected(10s));
  EXPECT_EQ(world_->snapshot(), before);
}

TEST_F(ProviderInNamespaces, AStartThatFailsTellsTheHostWhyAndLeavesNothingBehind) {
  const std::string before = world_->snapshot();
  struct Case {
    const char* name;
    std::function<ne::TunnelOptions()> prepare;  // what the start meets
    ne::ProviderError error;
  } cases[] = {
      {"a silent node",
       [&] {
         world_->stop_node();  // its host answers nothing at the node's port any more
         return world_->options("global");
       },
       {"com.dorvex.vpn1.Tunnel", -2, "VPN connection timed out"}},
      {"a taken proxy port",
       [&] {
         return world_->options("global");
       },
       {"com.dorvex.vpn1.Tunnel", -3, "127.0.0.1:1087: Address already in use"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    const ne::TunnelOptions options = c.prepare();
    std::optional<Child> holder;
    if (c.error.code == -3) {
      // Another program holds the HTTP proxy's port.
      holder.emplace(std::vector<std::string>{"ip", "netns", "exec", world_->cli().name(), "python3", "-c",
                                              "import socket, time\n"
                                              "s = socket.socket()\n"
                                              "s.bind(('127.0.0.1', 1087))\n"
                                              "s.listen()\n"
                                              "print('bound', flush=True)\n"
                                              "time.sleep(3600)\n"},
                     (world_->dir() / "holder.err").string());
      ASSERT_TRUE(holder->wait_line("bound", 30s)) << "waited for the holder of port 1087 to listen";
    }
    ASSERT_TRUE(session().start(options));
    // The real timeout is 30 s: the wait for its report is longer.
    const ne::StatusEvent last = until(S::kDisconnected, 90s);
    ASSERT_EQ(last.status, S::kDisconnected) << "waited for Disconnected after a start against " << c.name << "\n"
                                             << provider_log();
    ASSERT_TRUE(last.error);
    EXPECT_EQ(*last.error, c.error) << provider_log();
    ASSERT_TRUE(session().wait_until_disconnected(30s));
    holder.reset();
    EXPECT_EQ(world_->snapshot(), before);
  }
}

// Each direct entry is a rule that root adds. A start with more entries than the provider
// takes fails with their count before anything changes. A stop that comes while the rules of
// the entries are being added is heard there: the tunnel stops without an error and everything
// made is taken back.
TEST_F(ProviderInNamespaces, DirectEntriesAreBoundedAndAStopIsHeardWhileTheirRulesAreAdded) {
  auto entries = [](std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
      text += (i == 0 ? "" : ",") + std::string("10.") + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24";
    }
    return text;
  };
  // The direct rules in force: those of the excluded ranges' priority.
  auto direct_rules = [&] {
    std::size_t n = 0;
    std::istringstream lines(world_->cli().ip({"rule"}));
    for (std::string line; std::getline(lines, line);) n += line.starts_with("20001:");
    return n;
  };
  const std::string before = world_->snapshot();

  ne::TunnelOptions over = world_->options("global");
  over["direct_ip_cidrs"] = entries(kMaxDirectIpCidrs + 1);
  ASSERT_TRUE(session().start(over));
  ne::StatusEvent last = until(S::kDisconnected);
  ASSERT_EQ(last.status, S::kDisconnected) << "waited for the refused start to end\n" << provider_log();
  ASSERT_TRUE(last.error);
  EXPECT_EQ(*last.error, (ne::ProviderError{"com.dorvex.vpn1.Tunnel", kDirectRangesRefused,
                                            "direct_ip_cidrs refused: 4097 entries, more than the 4096 that the "
                                            "tunnel routes outside itself"}));
  ASSERT_TRUE(session().wait_until_disconnected(30s));
  EXPECT_EQ(world_->snapshot(), before);

  // The provider is held still at its first rule, so that the stop comes while the rest of
  // them are still to be added.
  events_.clear();
  std::optional<ne::netlink::Socket> rules;
  {
    ne::testing::Namespace::Enter inside(world_->cli());
    ASSERT_TRUE(inside.entered());
    auto opened = ne::netlink::Socket::open(RTMGRP_IPV4_RULE);
    ASSERT_TRUE(opened) << opened.error().message();
    rules.emplace(std::move(*opened));
  }
  ne::TunnelOptions at_bound = world_->options("global");
  at_bound["direct_ip_cidrs"] = entries(kMaxDirectIpCidrs);
  ASSERT_TRUE(session().start(at_bound));
  ASSERT_TRUE(vorn::bounded_wait::readable_within(rules->fd(), "the provider's first rule")) << provider_log();
  const auto pid = provider_pid();
  ASSERT_TRUE(pid) << provider_log();
  ASSERT_EQ(::kill(*pid, SIGSTOP), 0);
  rules.reset();
  const std::size_t held_at = direct_rules();
  EXPECT_LT(held_at, kMaxDirectIpCidrs) << "the rules were all added before the provider was held";
  session().stop();
  ASSERT_EQ(until(S::kDisconnecting).status, S::kDisconnecting);
  ASSERT_EQ(::kill(*pid, SIGCONT), 0);
  last = until(S::kDisconnected);
  ASSERT_EQ(last.status, S::kDisconnected) << "waited for the stop during the apply\n" << provider_log();
  EXPECT_FALSE(last.error) << last.error->to_string();
  EXPECT_EQ(provider_lines("applying network settings stopped after "), 1u) << provider_log();
  EXPECT_EQ(provider_lines("network settings applied on "), 0u) << provider_log();
  ASSERT_TRUE(session().wait_until_disconnected(30s));
  EXPECT_EQ(world_->snapshot(), before);
}

TEST_F(ProviderInNamespaces, RoutesPushedByTheLocalNetworkLeaveNothingOfTheTunnelsTrafficInClear) {
  const std::string before = world_->snapshot();
  const auto& cli = world_->cli();
  // The shapes of classless static routes a DHCP server on the LAN can push: two halves of
  // everything, a /24 around a tunnelled destination, a route to that host alone.
  const std::vector<std::string> routes = {"0.0.0.0/1", "128.0.0.0/1", "10.72.0.0/24", "10.72.0.20/32"};
  auto push = [&](const char* verb) {
    for (const auto& r : routes) cli.ip({"route", verb, r, "via", "10.71.0.1"});
  };
  struct Case {
    const char* name;
    bool pushed_before_connecting;
  } cases[] = {{"pushed before connecting", true}, {"pushed while connected", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    Capture outside = world_->capture(world_->veth(), std::string("pushed-") + (c.pushed_before_connecting ? "a" : "b"));
    ASSERT_TRUE(outside.ready());
    if (c.pushed_before_connecting) push("add");
    connect(world_->options("global"));
    if (!c.pushed_before_connecting) push("add");
    // By address, so that only the routes decide where it goes.
    EXPECT_EQ(world_->curl("http://10.72.0.20:8080/index.txt"), kPage) << world_->diagnostics() << provider_log();
    EXPECT_EQ(world_->udp_echo(kWebAddress, kEchoPort, "pushed routes"), "pushed routes");
    disconnect();
    push("del");
    EXPECT_EQ(leaks(outside.stop(), [&](const SeenPacket& p) { return node_link(p) || api_link(p); }),
              std::vector<std::string>{});
    EXPECT_EQ(world_->snapshot(), before);
  }
}

TEST_F(ProviderInNamespaces, AResolvConfRewrittenWhileConnectedIsPutBackAndTheRewriteReturnsOnStop) {
  // Inside `ip netns exec` the namespace's file is bind-mounted over /etc/resolv.conf: a
  // rewrite reaches it in place, as one by a DHCP client in that namespace would.
  const std::filesystem::path file = std::filesystem::path("/etc/netns") / world_->cli().name() / "resolv.conf";
  connect(world_->options("global"));
  const std::string ours = read_file(file).value_or("<missing>");
  ASSERT_NE(ours.find("nameserver " + std::string(kPublicDns)), std::string::npos) << ours;
  const std::string roamed = "# the next network's\nnameserver 10.72.0.54\n";
  ASSERT_TRUE(rewritten_then_put_back(file, roamed, ours)) << "waited for the provider to put its resolv.conf back\n"
                                                           << provider_log();
  EXPECT_TRUE(logged("was rewritten by another program")) << "waited for the fight's log line\n" << provider_log();
  EXPECT_EQ(provider_lines("was rewritten by another program"), 1u) << provider_log();
  disconnect();
  EXPECT_EQ(read_file(file).value_or(""), roamed);
}

// The namespace's file is what `ip netns exec` mounts on /etc/resolv.conf: a link there to an
// endless device, or a FIFO that nobody writes, is the resolver configuration the provider's
// start meets. It reads neither: the start fails at once with the reason, before anything is
// changed or started, and the host hears why.
TEST_F(ProviderInNamespaces, AStartWhoseResolvConfIsNoRegularFileFailsAtOnceWithTheReason) {
  const std::string before = world_->network_snapshot();
  const fs::path file = world_->resolv_conf_path();
  const std::string original = read_file(file).value_or("<missing>");
  for (const auto& c : no_regular_resolv_confs()) {
    SCOPED_TRACE(c.name);
    events_.clear();
    log_.clear();
    fs::remove(file);
    c.make(file);
    ASSERT_TRUE(session().start(world_->options("global")));
    const ne::StatusEvent last = until(S::kDisconnected);
    ASSERT_EQ(last.status, S::kDisconnected) << "waited for the start against " << c.name << " to fail\n"
                                             << provider_log();
    ASSERT_TRUE(last.error) << provider_log();
    EXPECT_EQ(*last.error, ne::settings_error(ne::kNetworkSettingsFailed, c.error)) << provider_log();
    ASSERT_TRUE(session().wait_until_disconnected(30s));
    EXPECT_EQ(provider_lines("tunnel starting"), 0u) << provider_log();
    EXPECT_EQ(provider_lines("tunnel provider ended: exit code 1"), 1u) << provider_log();
    EXPECT_EQ(provider_lines("tunnel clean-up failed"), 0u) << provider_log();
    EXPECT_EQ(world_->network_snapshot(), before);
    EXPECT_FALSE(fs::exists(world_->state() / "resolv.conf.backup"));
  }
  fs::remove(file);
  ASSERT_TRUE(write_file_atomic(file, original, 0644));
}

// Under `ip netns exec` the provider's /etc/resolv.conf is the namespace's file mounted on it:
// there it cannot be deleted, and the file deleted or renamed where it lives (/etc/netns/<name>)
// stays mounted, whole, for the provider, which keeps ours in it. The file from before cannot
// go back under its name from there (a name in /etc/netns is not the provider's to make): the
// stop and the clean-up keep the backup and say why, with status 1, and write nothing (the
// clean-up's `ip netns exec` mounts nothing on the machine's own file then). Once the name is
// back, a clean-up puts the file from before under it.
TEST_F(ProviderInNamespaces, AResolvConfDeletedOrRenamedBehindItsMountKeepsItsBackupUntilItsNameIsBack) {
  const fs::path file = world_->resolv_conf_path();
  const fs::path moved = file.string() + ".moved";
  const fs::path backup = world_->state() / "resolv.conf.backup";
  const std::string original = read_file(file).value_or("<missing>");
  std::vector<std::string> cleanup = {"ip", "netns", "exec", world_->cli().name()};
  for (const auto& a : cleanup_command()) cleanup.push_back(a);
  struct Case {
    const char* name;
    std::function<void()> lose;  // while the tunnel is up
    std::string now;             // what the stop finds mounted
    std::function<void()> bring_back;
  } cases[] = {
      {"deleted", [&] { ASSERT_EQ(::unlink(file.c_str()), 0); }, "the deleted file " + file.string(),
       // Made again by hand: the file from before goes into it.
       [&] { ASSERT_TRUE(write_file_atomic(file, "", 0644)); }},
      {"renamed", [&] { fs::rename(file, moved); }, moved.string(), [&] { fs::rename(moved, file); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    log_.clear();
    connect(world_->options("global"));
    const auto pid = provider_pid();
    ASSERT_TRUE(pid) << provider_log();
    // The file as the provider sees it, in its own mount namespace, held open past its end.
    const std::string seen_by_provider = "/proc/" + std::to_string(*pid) + "/root/etc/resolv.conf";
    UniqueFd held(::open(seen_by_provider.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held) << seen_by_provider;
    const std::string ours = read_descriptor(held.get()).value_or("<unreadable>");
    ASSERT_NE(ours.find("nameserver " + std::string(kPublicDns)), std::string::npos) << ours;
    const auto removed = world_->in_cli({"sh", "-c", "rm -f /etc/resolv.conf 2>&1"});
    EXPECT_NE(removed.status, 0);
    EXPECT_NE(removed.out.find("Device or resource busy"), std::string::npos) << removed.out;

    c.lose();
    EXPECT_EQ(read_file(seen_by_provider).value_or("<missing>"), ours);
    session().stop();
    const ne::StatusEvent last = until(S::kDisconnected);
    ASSERT_EQ(last.status, S::kDisconnected) << "waited for the stop\n" << provider_log();
    ASSERT_TRUE(session().wait_until_disconnected(30s));

    const std::string why = "/etc/resolv.conf is not the file it was backed up from: that was " + file.string() +
                            " mounted on it, now it is " + c.now + " mounted on it; the backup stays at " +
                            backup.string();
    EXPECT_EQ(provider_lines("undoing the network settings failed: " + why), 1u) << provider_log();
    // The host hears why, not a plain disconnect.
    ASSERT_TRUE(last.error) << provider_log();
    EXPECT_EQ(last.error->to_string(), std::string(ne::kNotRestoredPrefix) + why + " (NETunnelProviderErrorDomain 3)");
    EXPECT_EQ(provider_lines("tunnel provider ended: exit code 1"), 1u) << provider_log();
    // The session's clean-up in a fresh `ip netns exec`: nothing of the namespace's is mounted.
    EXPECT_EQ(provider_lines("tunnel clean-up failed: exit code 1"), 1u) << provider_log();
    EXPECT_NE(provider_line("tunnel clean-up failed").find("now it is a file of its own; the backup stays at " +
                                                           backup.string()),
              std::string::npos)
        << provider_log();
    ASSERT_EQ(::lseek(held.get(), 0, SEEK_SET), 0);
    EXPECT_EQ(read_descriptor(held.get()).value_or("<unreadable>"), ours) << "nothing went into the lost file";
    EXPECT_TRUE(fs::exists(backup));

    const fs::path refused = world_->dir() / (std::string("cleanup-refused-") + c.name + ".err");
    EXPECT_EQ(brimlet::netns::run(cleanup, 60s, refused.string()).status, 1);
    EXPECT_NE(read_file(refused).value_or("").find("the backup stays at " + backup.string()), std::string::npos)
        << read_file(refused).value_or("");
    EXPECT_TRUE(fs::exists(backup));

    c.bring_back();
    const fs::path done = world_->dir() / (std::string("cleanup-done-") + c.name + ".err");
    EXPECT_EQ(brimlet::netns::run(cleanup, 60s, done.string()).status, 0) << read_file(done).value_or("");
    EXPECT_NE(read_file(done).value_or("").find("/etc/resolv.conf is back as it was before the tunnel (from " +
                                                backup.string() + ")"),
              std::string::npos)
        << read_file(done).value_or("");
    EXPECT_EQ(read_file(file).value_or("<missing>"), original);
    EXPECT_FALSE(fs::exists(backup));
  }
}

// Where /etc/resolv.conf is a name of its own (no file of a namespace mounted on it), another
// program may put anything there while the tunnel is up. A file deleted or renamed away gets
// ours back and the file from before on stop. A directory or a FIFO in its place is neither
// followed into nor waited on: the stop and the clean-up keep the backup and say why, with
// status 1; once the name is free again, a clean-up puts the file from before under it. The
// provider's /etc is the machine's under a layer of the test's (overlayfs, in a mount namespace
// of the provider's own), so that nothing is written to the machine's /etc; the namespace's
// resolv.conf is hidden in the layer, so `ip netns exec` mounts nothing on the name.
TEST_F(ProviderInNamespaces, AResolvConfReplacedWhileConnectedIsBackUnderItsNameOrItsBackupStaysAndTheStopSaysWhy) {
  const fs::path upper = world_->dir() / "etc-layer";
  const fs::path work = world_->dir() / "etc-layer-work";
  const std::string original = read_file(world_->resolv_conf_path()).value_or("<missing>");
  const fs::path backup = world_->state() / "resolv.conf.backup";
  ne::TunnelSessionSettings settings = world_->session_settings();
  std::vector<std::string> arguments = {
      "--mount", "--propagation", "private", "sh", "-c",
      "mount -t overlay overlay -o \"lowerdir=/etc,upperdir=$1,workdir=$2\" /etc && "
      "rm -f \"/etc/netns/$3/resolv.conf\" && ip=$4 && shift 4 && exec \"$ip\" \"$@\"",
      "sh", upper.string(), work.string(), world_->cli().name(), settings.provider.string()};
  arguments.insert(arguments.end(), settings.arguments.begin(), settings.arguments.end());
  settings.provider = "/usr/bin/unshare";
  settings.arguments = arguments;
  std::vector<std::string> cleanup = {"unshare"};
  cleanup.insert(cleanup.end(), arguments.begin(), arguments.end());
  cleanup.push_back("--cleanup");
  session_ = std::make_unique<ne::TunnelSession>(settings, [this](const ne::StatusEvent& e) { events_.push(e); });

  struct Case {
    const char* name;
    std::function<void(const fs::path&)> take;  // the name, as the provider sees it
    const char* kept;  // what the name is when the backup stays; none: the file is back
  } cases[] = {
      {"deleted", [](const fs::path& p) { fs::remove(p); }, nullptr},
      {"renamed", [](const fs::path& p) { fs::rename(p, p.string() + ".moved"); }, nullptr},
      {"replaced by a directory",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       "a directory"},
      {"replaced by a FIFO",
       [](const fs::path& p) {
         fs::remove(p);
         ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
       },
       "a FIFO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    log_.clear();
    fs::remove_all(upper);
    fs::remove_all(work);
    fs::create_directories(upper);
    fs::create_directories(work);
    ASSERT_TRUE(write_file_atomic(upper / "resolv.conf", original, 0644));
    connect(world_->options("global"));
    const auto pid = provider_pid();
    ASSERT_TRUE(pid) << provider_log();
    const fs::path name = "/proc/" + std::to_string(*pid) + "/root/etc/resolv.conf";
    ASSERT_NE(read_file(name).value_or("").find("nameserver " + std::string(kPublicDns)), std::string::npos);
    // Held still meanwhile, so that the name is taken in one step as far as it can tell.
    ASSERT_EQ(::kill(*pid, SIGSTOP), 0);
    c.take(name);
    ASSERT_EQ(::kill(*pid, SIGCONT), 0);
    session().stop();
    const ne::StatusEvent last = until(S::kDisconnected);
    ASSERT_EQ(last.status, S::kDisconnected) << "waited for the stop\n" << provider_log();
    ASSERT_TRUE(session().wait_until_disconnected(30s));

    if (!c.kept) {
      EXPECT_FALSE(last.error) << last.error->to_string();
      EXPECT_EQ(provider_lines("tunnel provider ended: exit code 0"), 1u) << provider_log();
      EXPECT_EQ(provider_lines("tunnel clean-up failed"), 0u) << provider_log();
      EXPECT_EQ(read_file(upper / "resolv.conf").value_or("<missing>"), original);
      EXPECT_FALSE(fs::exists(backup));
      continue;
    }
    const std::string why = "/etc/resolv.conf is " + std::string(c.kept) +
                            ", not a file that its backup can go back into; the backup stays at " + backup.string();
    EXPECT_EQ(provider_lines("undoing the network settings failed: " + why), 1u) << provider_log();
    ASSERT_TRUE(last.error) << provider_log();
    EXPECT_EQ(last.error->to_string(), std::string(ne::kNotRestoredPrefix) + why + " (NETunnelProviderErrorDomain 3)");
    EXPECT_EQ(provider_lines("tunnel provider ended: exit code 1"), 1u) << provider_log();
    EXPECT_EQ(provider_lines("tunnel clean-up failed: exit code 1"), 1u) << provider_log();
    EXPECT_NE(provider_line("tunnel clean-up failed").find(why), std::string::npos) << provider_log();
    EXPECT_TRUE(fs::exists(backup));
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(upper / "resolv.conf")));

    // The name free again in the layer (a whiteout hides the machine's file below it).
    fs::remove_all(upper / "resolv.conf");
    ASSERT_EQ(::mknod((upper / "resolv.conf").c_str(), S_IFCHR, ::makedev(0, 0)), 0);
    const fs::path done = world_->dir() / (std::string("cleanup-") + c.name + ".err");
    EXPECT_EQ(brimlet::netns::run(cleanup, 60s, done.string()).status, 0) << read_file(done).value_or("");
    EXPECT_EQ(read_file(upper / "resolv.conf").value_or("<missing>"), original);
    EXPECT_FALSE(fs::exists(backup));
  }
}

// The tunnel's interface goes down or away while the tunnel is up, or down and up again before
// the provider hears of it (the kernel took the routes over it away and does not bring them
// back). Meanwhile (the provider held still with SIGSTOP, so that the window stays open) what
// the tunnel carried is refused, not sent through the local network; once the provider runs
// again it stops with the reason, which the host hears, and the clean-up gives the machine its
// network back.
TEST_F(ProviderInNamespaces, ALostTunnelInterfaceSendsNothingInClearAndTheHostHearsWhy) {
  const std::string before = world_->snapshot();
  const auto flap = world_->dir() / "flap.batch";
  ASSERT_TRUE(write_file_atomic(flap, "link set vorn0 down\nlink set vorn0 up\n", 0644));
  struct Case {
    const char* name;
    std::vector<std::string> loss;
    const char* reason;
  } cases[] = {
      {"down", {"link", "set", "vorn0", "down"}, "The tunnel interface vorn0 went down"},
      {"flapped", {"-batch", flap.string()}, "The tunnel interface vorn0 went down"},
      {"removed", {"link", "del", "vorn0"}, "The tunnel interface vorn0 was removed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    Capture outside = world_->capture(world_->veth(), std::string("lost-") + c.name);
    ASSERT_TRUE(outside.ready());
    connect(world_->options("global"));
    ASSERT_EQ(world_->curl("http://10.72.0.20:8080/index.txt"), kPage) << world_->diagnostics() << provider_log();
    const auto pid = provider_pid();
    ASSERT_TRUE(pid) << provider_log();

    ASSERT_EQ(::kill(*pid, SIGSTOP), 0);
    ASSERT_FALSE(world_->cli().ip(c.loss).starts_with("<failed"));
    // By address and by name, over TCP and UDP: nothing gets through, nothing leaves.
    EXPECT_NE(world_->curl("http://10.72.0.20:8080/index.txt", {"--max-time", "3"}), kPage);
    EXPECT_NE(world_->curl("http://web.test:8080/index.txt", {"--max-time", "3"}), kPage);
    EXPECT_EQ(world_->udp_echo(kWebAddress, kEchoPort, "after the loss"), "");
    // Refused by the kernel at once, not asked outside.
    const std::string dig =
        world_->in_cli({"dig", "+short", "+time=2", "+tries=1", "@" + std::string(kPublicDns), "web.test"}).out;
    EXPECT_NE(dig.find("unreachable"), std::string::npos) << dig;
    ASSERT_EQ(::kill(*pid, SIGCONT), 0);

    const ne::StatusEvent last = until(S::kDisconnected);
    ASSERT_EQ(last.status, S::kDisconnected) << "waited for the provider to stop after the loss\n" << provider_log();
    ASSERT_TRUE(last.error) << provider_log();
    EXPECT_EQ(*last.error, (ne::ProviderError{"com.dorvex.vpn1.Tunnel", -4, c.reason}));
    ASSERT_TRUE(session().wait_until_disconnected(30s));
    EXPECT_EQ(world_->snapshot(), before);
    EXPECT_EQ(leaks(outside.stop(), [&](const SeenPacket& p) { return node_link(p) || api_link(p); }),
              std::vector<std::string>{});
  }
  EXPECT_EQ(provider_lines("tunnel interface vorn0 went down; stopping the tunnel"), 2u) << provider_log();
  EXPECT_EQ(provider_lines("tunnel interface vorn0 was removed; stopping the tunnel"), 1u) << provider_log();
}

// Between a provider's death and its clean-up, the routes it left refuse what they send into
// the tunnel: its interface went with it, and nothing leaves in clear.
TEST_F(ProviderInNamespaces, BetweenAKilledProvidersEndAndItsCleanUpNothingLeavesInClear) {
  const std::string before = world_->snapshot();
  const auto log = world_->dir() / "killed.log";
  Child provider = run_by_hand(log);
  if (HasFailure()) return;
  ASSERT_EQ(world_->curl("http://10.72.0.20:8080/index.txt"), kPage);
  Capture outside = world_->capture(world_->veth(), "killed");
  ASSERT_TRUE(outside.ready());
  ASSERT_EQ(::kill(provider.pid(), SIGKILL), 0);
  provider.stop();  // reaps it
  bool gone = false;
  for (int i = 0; i < 600 && !gone; ++i) {
    gone = world_->cli().ip({"link", "show", "vorn0"}).starts_with("<failed");
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(gone) << "waited for the tunnel interface to go with its provider";

  EXPECT_NE(world_->curl("http://10.72.0.20:8080/index.txt", {"--max-time", "3"}), kPage);
  EXPECT_NE(world_->curl("http://web.test:8080/index.txt", {"--max-time", "3"}), kPage);
  EXPECT_EQ(world_->udp_echo(kWebAddress, kEchoPort, "after the kill"), "");
  // The node may still send to the link that died with the provider; nothing else passes.
  EXPECT_EQ(leaks(outside.stop(), [&](const SeenPacket& p) { return node_link(p) || api_link(p); }),
            std::vector<std::string>{});

  EXPECT_EQ(world_->in_cli(cleanup_command()).status, 0) << read_file(world_->dir() / "cli.err").value_or("");
  EXPECT_EQ(world_->snapshot(), before);
  EXPECT_EQ(world_->curl("http://10.72.0.20:8080/index.txt"), kPage) << "the network is back once cleaned up";
}

// A local network that hands out a prefix wider than the private ranges, or a public one,
// changes nothing of what goes through the tunnel; each such prefix is logged once. A private
// /24 stays outside the tunnel as ever.
TEST_F(ProviderInNamespaces, AWideOrPublicPrefixOnTheLocalLinkDrawsNothingOutOfTheTunnel) {
  const std::string before = world_->snapshot();
  const auto& cli = world_->cli();
  // 192.168.77.4/1 is all of 128.0.0.0/1; 1.9.9.9/8 takes in the domestic server 1.2.3.30.
  auto addresses = [&](const char* verb) {
    for (const char* a : {"192.168.77.4/1", "1.9.9.9/8"}) cli.ip({"addr", verb, a, "dev", world_->veth()});
  };
  const std::string refused = "connected networks outside the private and link-local ranges stay inside the tunnel: ";
  struct Case {
    const char* name;
    bool before_connecting;
  } cases[] = {{"handed out before connecting", true}, {"handed out while connected", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    log_.clear();
    Capture outside = world_->capture(world_->veth(), std::string("wide-") + (c.before_connecting ? "a" : "b"));
    ASSERT_TRUE(outside.ready());
    if (c.before_connecting) addresses("add");
    connect(world_->options("global"));
    if (!c.before_connecting) addresses("add");
    auto refused_lines = [&](const std::string& prefix) {
      std::size_t n = 0;
      for (const auto& t : log_.texts()) n += t.find(refused) != std::string::npos && t.find(prefix) != std::string::npos;
      return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (refused_lines("128.0.0.0/1") == 0 || refused_lines("1.0.0.0/8") == 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waited for the refused prefixes in the log\n"
                                                            << provider_log();
      std::this_thread::sleep_for(50ms);
    }
    // Another event about the link: a private /24 joins, and is followed; nothing is logged again.
    ASSERT_EQ(cli.ip({"addr", "add", "10.71.9.2/24", "dev", world_->veth()}), "");
    while (cli.ip({"rule"}).find("to 10.71.9.0/24 lookup main") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waited for the rule of 10.71.9.0/24\n" << cli.ip({"rule"});
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(refused_lines("128.0.0.0/1"), 1u) << provider_log();
    EXPECT_EQ(refused_lines("1.0.0.0/8"), 1u) << provider_log();
    const std::string rules = cli.ip({"rule"});
    EXPECT_NE(rules.find("to 10.71.0.0/24 lookup main"), std::string::npos) << rules;
    EXPECT_EQ(rules.find("128.0.0.0/1"), std::string::npos) << rules;
    EXPECT_EQ(rules.find("1.0.0.0/8"), std::string::npos) << rules;

    // Through the node, whatever the link's prefixes say.
    EXPECT_EQ(world_->curl("http://1.2.3.30:8080/index.txt"), kPage) << world_->diagnostics() << provider_log();
    EXPECT_EQ(world_->udp_echo(kDomesticAddress, kEchoPort, "inside the tunnel"), "inside the tunnel");
    EXPECT_NE(world_->curl("http://203.0.113.9:8080/index.txt", {"--max-time", "3"}), kPage);
    disconnect();
    addresses("del");
    cli.ip({"addr", "del", "10.71.9.2/24", "dev", world_->veth()});
    EXPECT_EQ(leaks(outside.stop(), [&](const SeenPacket& p) { return node_link(p) || api_link(p); }),
              std::vector<std::string>{});
    EXPECT_EQ(world_->snapshot(), before);
  }
}

// A program that keeps putting its own resolv.conf back (at the namespace's mount point, so
// both sides write in place): ours goes back ever more slowly, one log line tells of it, the
// original's mode and owner survive, and its last file is what returns on stop.
TEST_F(ProviderInNamespaces, AProgramThatKeepsPuttingItsResolvConfBackIsAnsweredEverMoreSlowly) {
  const std::filesystem::path file = world_->resolv_conf_path();
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_EQ(::chown(file.c_str(), 0, 65534), 0);
  Capture outside = world_->capture(world_->veth(), "fight");
  ASSERT_TRUE(outside.ready());
  connect(world_->options("global"));
  const std::string ours = read_file(file).value_or("<missing>");
  ASSERT_NE(ours.find("nameserver " + std::string(kPublicDns)), std::string::npos) << ours;

  // For 4 s it looks every 5 ms and puts its own back whenever it differs; it counts how
  // often it found ours back. Without a backoff that is hundreds of times.
  const std::string theirs = "# the network manager's\nnameserver 10.72.0.54\n";
  auto fight = world_->in_cli({"python3", "-c",
                               "import sys, time\n"
                               "mine, end, seen = sys.argv[1], time.monotonic() + 4, 0\n"
                               "while time.monotonic() < end:\n"
                               "    with open('/etc/resolv.conf') as f:\n"
                               "        now = f.read()\n"
                               "    if now != mine:\n"
                               "        seen += now.startswith('# Written by VornVPN')\n"
                               "        with open('/etc/resolv.conf', 'w') as f:\n"
                               "            f.write(mine)\n"
                               "    time.sleep(0.005)\n"
                               "print(seen)\n",
                               theirs},
                              60s);
  ASSERT_EQ(fight.status, 0) << world_->diagnostics();
  // Put back at once, then after 0.25, 0.5, 1 and 2 s: at most five times in 4 s, fewer on a slow machine.
  EXPECT_LE(std::stoi(fight.out), 6) << fight.out;
  EXPECT_GE(std::stoi(fight.out), 1) << fight.out;

  // Its last word, written once more when nothing else writes, is what returns on stop.
  const std::string last = "# the network manager's, last\nnameserver 10.72.0.54\n";
  ASSERT_TRUE(rewritten_then_put_back(file, last, ours)) << "waited for the provider to put its resolv.conf back\n"
                                                         << provider_log();
  EXPECT_EQ(provider_lines("was rewritten by another program"), 1u) << provider_log();
  disconnect();
  EXPECT_EQ(read_file(file).value_or(""), last);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(leaks(outside.stop(), [&](const SeenPacket& p) { return node_link(p) || api_link(p); }),
            std::vector<std::string>{});
}

TEST_F(ProviderInNamespaces, ANodeRestartAndALinkFlapReconnect) {
  Capture outside = world_->capture(world_->veth(), "outside");
  ASSERT_TRUE(outside.ready());
  connect(world_->options("global"));
  ASSERT_EQ(world_->curl("http://web.test:8080/index.txt"), kPage);

  // The node goes away: nothing leaks while it is gone, and it is found again once back.
  world_->node().close_connections(0, "restart");
  world_->stop_node();
  EXPECT_NE(world_->curl("http://web.test:8080/index.txt", {"--max-time", "2"}), kPage);
  ASSERT_EQ(world_->start_node(), "");
  ASSERT_TRUE(world_->node().wait_for_auths(1, 20s)) << provider_log();
  std::string page;
  for (int i = 0; i < 10 && page != kPage; ++i) page = world_->curl("http://web.test:8080/index.txt", {"--max-time", "3"});
  EXPECT_EQ(page, kPage) << provider_log();

  // The outside link goes down and comes back: one reconnect at once.
  const std::size_t handshakes = world_->node().handshakes();
  const auto& cli = world_->cli();
  ASSERT_EQ(cli.ip({"link", "set", world_->veth(), "down"}), "");
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(cli.ip({"link", "set", world_->veth(), "up"}), "");
  // The device is named, as DHCP clients do: without it the kernel finds the gateway through
  // the policy rules, and until the provider has seen the link come back and put the local
  // network's rule back, that lookup ends in the tunnel's table and the default route would
  // point into the TUN.
  ASSERT_EQ(cli.ip({"route", "add", "default", "via", "10.71.0.1", "dev", world_->veth()}), "");
  ASSERT_EQ(cli.ip({"-6", "route", "add", "default", "via", "fd71::1", "dev", world_->veth()}), "");
  // "At once" is the provider's notice to the engine, counted below; how soon the handshake
  // follows is the machine's business, so the wait is roomy.
  EXPECT_TRUE(world_->node().wait_for_handshakes(handshakes + 1, 30s))
      << "waited for the handshake after the link came back\n" << provider_log();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(world_->node().handshakes(), handshakes + 1);
  EXPECT_EQ(provider_lines("network restored, notifying brimlet for reconnection"), 1u) << provider_log();
  EXPECT_EQ(world_->curl("http://web.test:8080/index.txt"), kPage);

  disconnect();
  EXPECT_EQ(leaks(outside.stop(), [&](const SeenPacket& p) { return node_link(p) || api_link(p); }),
            std::vector<std::string>{});
  EXPECT_EQ(lookups_other_than({kApiHost}), std::vector<std::string>{});
}

// The node list names three nodes: node-a (the configured one, slow to shake hands) and
// node-c in one datacenter, node-b in another and fast.
TEST_F(ProviderInNamespaces, HostMessagesSwitchClusterAndFastestModeAsTheNodesSee) {
  world_->stop_node();
  ASSERT_EQ(world_->start_node(kFirstNode, ProviderWorld::NodeSetup{kNodeAddress, "dc1", 400ms}), "");
  ASSERT_EQ(world_->start_node("node-b", ProviderWorld::NodeSetup{"10.72.0.12", "dc2"}), "");
  ASSERT_EQ(world_->start_node("node-c", ProviderWorld::NodeSetup{"10.72.0.13", "dc1", 300ms}), "");
  world_->publish_nodes({kFirstNode, "node-b", "node-c"});
  Capture outside = world_->capture(world_->veth(), "outside");
  ASSERT_TRUE(outside.ready());
  ne::TunnelOptions options = world_->options("global");
  options["cluster_enabled"] = true;
  connect(options);

  // Cluster mode: node-c, of node-a's datacenter, joins the pool.
  auto eventually = [](const std::function<bool()>& condition, std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  };
  auto& a = world_->node();
  auto& b = world_->node("node-b");
  auto& c = world_->node("node-c");
  // Joined means in the pool, which the client says once the member is added.
  EXPECT_TRUE(eventually([&] { return provider_lines("[Hysteria] 集群调整完成: +1, 当前 2 个连接") == 1; }))
      << provider_log();
  // The city probe shakes hands with the nodes of the city too; its connections end after its
  // result, and the nodes count them closed once the close reaches them.
  EXPECT_TRUE(eventually([&] { return provider_lines("[CityProbe] 探测结果") == 1; }))
      << "waited for the city probe's result\n" << provider_log();
  EXPECT_TRUE(eventually([&] {
    return c.open_connections() == 1 && a.open_connections() == 1 && b.open_connections() == 0;
  })) << "waited for one open connection at node-a and node-c and none at node-b; open: " << a.open_connections()
      << ", " << b.open_connections() << ", " << c.open_connections() << "\n" << provider_log();

  auto reply = [&](const std::string& text) {
    std::promise<std::optional<std::string>> answered;
    EXPECT_TRUE(session().send_provider_message(text, [&](std::optional<std::string> r) { answered.set_value(r); }));
    auto f = answered.get_future();
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
  };
  EXPECT_EQ(reply("setClusterEnabled:false"), std::nullopt);
  EXPECT_TRUE(eventually([&] { return c.open_connections() == 0 && a.open_connections() == 1; })) << provider_log();
  EXPECT_EQ(provider_lines("received setClusterEnabled IPC: false"), 1u);

  // Fastest mode: the probes find node-b far quicker, and the tunnel moves there.
  EXPECT_EQ(reply("setFastestMode:true"), std::nullopt);
  EXPECT_TRUE(eventually([&] { return b.open_connections() == 1 && !b.auths().empty(); })) << provider_log();
  EXPECT_EQ(b.auths().back().auth, std::optional<std::string>("node-b-auth"));
  EXPECT_TRUE(eventually([&] { return a.open_connections() == 0; })) << provider_log();
  EXPECT_EQ(world_->curl("http://web.test:8080/index.txt"), kPage);
  std::size_t through_b = 0;
  for (const auto& t : b.tunnels()) through_b += t.address == "web.test:8080";
  EXPECT_EQ(through_b, 1u);
  EXPECT_EQ(provider_lines("received setFastestMode IPC: true"), 1u);

  disconnect();
  EXPECT_EQ(leaks(outside.stop(), [&](const SeenPacket& p) { return node_link(p) || api_link(p); }),
            std::vector<std::string>{});
  // The cluster flag is kept for the next start.
  const auto group = nlohmann::json::parse(
      read_file(world_->state() / "defaults" / "group.com.dorvex.vpn1.2.json").value_or(""), nullptr, false);
  EXPECT_EQ(group, (nlohmann::json{{"cluster_enabled", false}}));
}

// One tunnel per network namespace: neither a second provider nor a clean-up touches a live
// tunnel, with its state directory or another, and the tunnel keeps carrying everything
// inside it (nothing in clear on the outside link).
TEST_F(ProviderInNamespaces, ASecondStartAndACleanupLeaveTheRunningTunnelAloneWhateverTheirStateDirectory) {
  connect(world_->options("global"));
  ASSERT_EQ(world_->curl("http://web.test:8080/index.txt"), kPage) << world_->diagnostics() << provider_log();
  const std::string up = world_->snapshot();
  const auto first = provider_pid();
  ASSERT_TRUE(first) << provider_log();
  Capture outside = world_->capture(world_->veth(), "outside");
  ASSERT_TRUE(outside.ready());
  const std::string running =
      "another VornVPN tunnel is running in this network namespace (pid " + std::to_string(*first) + ")";

  for (const fs::path& state : {world_->state(), world_->dir() / "other-state"}) {
    SCOPED_TRACE(state.string());
    ne::TunnelSessionSettings settings = world_->session_settings();
    *(std::find(settings.arguments.begin(), settings.arguments.end(), "--state-dir") + 1) = state.string();
    // A second host starts the provider.
    const std::size_t refusals = provider_lines("clean-up refused: " + running + "; nothing was changed");
    ne::testing::Inbox<ne::StatusEvent> second_events;
    ne::TunnelSession second(settings, [&](const ne::StatusEvent& e) { second_events.push(e); });
    ASSERT_TRUE(second.start(world_->options("global")));
    auto seen = second_events.wait(
        [](const auto& v) { return !v.empty() && v.back().status == S::kDisconnected; }, 60s);
    ASSERT_FALSE(seen.empty()) << "waited for the second start to end\n" << provider_log();
    ASSERT_TRUE(seen.back().error) << provider_log();
    EXPECT_EQ(*seen.back().error, (ne::ProviderError{ne::kTunnelInUseErrorDomain, ne::kAnotherTunnelRunning, running}));
    ASSERT_TRUE(second.wait_until_disconnected(30s)) << "waited for the second host's clean-up";
    // Its host's clean-up was refused, and so is one by hand.
    EXPECT_EQ(provider_lines("clean-up refused: " + running + "; nothing was changed"), refusals + 1) << provider_log();
    std::vector<std::string> cleanup = settings.arguments;
    cleanup.erase(cleanup.begin(), cleanup.begin() + 3);  // netns exec <name>
    cleanup.push_back("--cleanup");
    const std::size_t seen_errors = read_file(world_->dir() / "cli.err").value_or("").size();
    EXPECT_EQ(world_->in_cli(cleanup).status, 1);
    EXPECT_NE(read_file(world_->dir() / "cli.err").value_or("").substr(seen_errors).find("clean-up refused: " + running),
              std::string::npos);
    EXPECT_EQ(world_->snapshot(), up);
    EXPECT_EQ(session().status(), S::kConnected);
    EXPECT_EQ(world_->curl("http://web.test:8080/index.txt"), kPage) << provider_log();
    EXPECT_EQ(world_->udp_echo("echo.test", kEchoPort, "still inside"), "still inside");
  }
  EXPECT_EQ(leaks(outside.stop(), [&](const SeenPacket& p) { return node_link(p) || api_link(p); }),
            std::vector<std::string>{});
  disconnect();
}

// As README shows it: options from a file, at once, until SIGTERM (or SIGHUP, as when its
// terminal goes), which undoes everything.
TEST_F(ProviderInNamespaces, AManualRunWithAnOptionsFileStartsAtOnceAndAStopSignalUndoesIt) {
  const std::string before = world_->snapshot();
  for (int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    const auto log = world_->dir() / ("manual-" + std::to_string(signal) + ".log");
    Child provider = run_by_hand(log);
    if (HasFailure()) return;
    EXPECT_EQ(world_->curl("http://web.test:8080/index.txt"), kPage);
    EXPECT_NE(world_->snapshot(), before);
    ASSERT_EQ(::kill(provider.pid(), signal), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(provider.pid(), &status, 0), provider.pid());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    provider = Child();
    EXPECT_NE(read_file(log).value_or("").find("stop signal received"), std::string::npos);
    EXPECT_EQ(world_->snapshot(), before);
  }
}

// A run by hand that the provider itself stops with an error (its interface went away) undoes
// everything and tells its caller by its exit status, as a failed start does.
TEST_F(ProviderInNamespaces, AManualRunThatStopsWithAnErrorExitsWithStatus1) {
  const std::string before = world_->snapshot();
  const auto log = world_->dir() / "manual-lost.log";
  Child provider = run_by_hand(log);
  if (HasFailure()) return;
  ASSERT_FALSE(world_->cli().ip({"link", "del", "vorn0"}).starts_with("<failed"));
  int status = 0;
  ASSERT_EQ(::waitpid(provider.pid(), &status, 0), provider.pid());
  provider = Child();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << read_file(log).value_or("");
  EXPECT_NE(read_file(log).value_or("").find("tunnel interface vorn0 was removed; stopping the tunnel"),
            std::string::npos);
  EXPECT_EQ(world_->snapshot(), before);
}

// With too few descriptors for its start (a limit root gave it), the provider says why the
// start failed, ends, and leaves the lock free and nothing changed: the next start connects.
TEST_F(ProviderInNamespaces, AStartWithoutDescriptorsToSpareEndsAndFreesTheLock) {
  // UBSan's check of an object's dynamic type probes its memory through a pipe: with no
  // descriptor free the probe fails, and it reports a sound object as a bad one and ends the
  // run (with 1) before the provider can say why. Such a build still shows that the run ends
  // by itself and frees what it held; the release build shows the reason too.
  const brimlet::netns::RunResult symbols = brimlet::netns::run({"readelf", "--dyn-syms", "-W", VORNVPN_TUNNEL});
  const bool ubsan_probe = symbols.out.find("__ubsan_handle_dynamic_type_cache_miss") != std::string::npos;
  const std::string before = world_->snapshot();
  const std::vector<std::string> argv = manual_command();
  static const std::regex start_failed("the tunnel (cannot start|failed to start): [^\\n]+");
  for (int files : {8, 10, 12}) {
    SCOPED_TRACE(files);
    const auto log = world_->dir() / ("limited-" + std::to_string(files) + ".log");
    std::vector<std::string> limited = {"prlimit", "--nofile=" + std::to_string(files)};
    limited.insert(limited.end(), argv.begin(), argv.end());
    // Ended by itself with 1: not killed by the time limit (124, 137) nor by a crash.
    const auto r = brimlet::netns::run(limited, 120s, log.string());
    EXPECT_EQ(r.status, 1) << "waited for the provider to end:\n" << brimlet::netns::tail_of(log.string());
    if (!ubsan_probe) {
      EXPECT_TRUE(std::regex_search(read_file(log).value_or(""), start_failed))
          << "the provider did not say why it could not start:\n" << brimlet::netns::tail_of(log.string());
    }
    EXPECT_EQ(world_->snapshot(), before) << brimlet::netns::tail_of(log.string());
  }
  connect(world_->options("global"));
  EXPECT_EQ(world_->curl("http://web.test:8080/index.txt"), kPage) << provider_log();
  disconnect();
}

}  // namespace
}  // namespace vorn::tunnel_provider::testing
