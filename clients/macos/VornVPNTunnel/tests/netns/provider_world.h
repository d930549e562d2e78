// Three network namespaces around the unchanged vornvpn-tunnel, made and removed by the test:
//
//   cli  the provider and the applications together; its TUN device stays there. An outside
//        veth 10.71.0.2/24, fd71::2/64 with IPv4 and IPv6 default routes via rtr.
//   rtr  forwards between cli and net (10.71.0.1 | 10.72.0.1, fd71::1 | fd72::1).
//   net  the servers: the test node (10.72.0.10, more nodes on .12 and up), the API server
//        (10.72.0.11, api.vorn.test) with the node list, web
//        and UDP echo servers and iperf3 (10.72.0.20, tunnelled), a directly routed server
//        (10.72.0.40), a domestic server (1.2.3.30, China in the test geo.mmdb), the public
//        DNS server the tunnel names (10.72.0.53) and the local resolver that cli's
//        resolv.conf names before the tunnel, also the API resolver (10.72.0.54).
//
// The provider is started the way the host starts it (a tunnel session), through `ip netns
// exec`, which gives it the namespace's own resolv.conf and, over the system's CA bundle, the
// test CA: the binary is the one users run. Nothing reaches beyond the namespaces; everything
// started is stopped and every namespace removed when the world goes, also after a failure.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "netns/netns_topology.h"
#include "routing/fixtures.h"
#include "vorn/file_io.h"
#include "vorn/ip_address.h"
#include "vorn/network_extension/testing/inbox.h"
#include "vorn/network_extension/testing/netns.h"
#include "vorn/network_extension/tunnel_session.h"
#include "vorn/oslog/oslog.h"
#include "vorn/peers/api_server.h"
#include "vorn/peers/dns_server.h"
#include "vorn/peers/node_server.h"
#include "vorn/peers/test_pki.h"
#include "vorn/testing/bounded_wait.h"
#include "vorn/tunnel_provider/tunnel_settings.h"

namespace vorn::tunnel_provider::testing {

using namespace std::chrono_literals;
using brimlet::netns::Child;

inline constexpr const char* kCliAddress = "10.71.0.2";
inline constexpr const char* kNodeAddress = "10.72.0.10";
inline constexpr const char* kApiAddress = "10.72.0.11";
inline constexpr const char* kApiHost = "api.vorn.test";
inline constexpr const char* kWebAddress = "10.72.0.20";
inline constexpr const char* kDirectAddress = "10.72.0.40";
inline constexpr const char* kDomesticAddress = "1.2.3.30";
inline constexpr const char* kPublicDns = "10.72.0.53";
inline constexpr const char* kLocalDns = "10.72.0.54";
inline constexpr int kHttpPort = 8080;
inline constexpr int kEchoPort = 7000;
inline constexpr int kIperfPort = 5201;
inline constexpr const char* kNodeAuth = "world-node-auth-93b2";
inline constexpr const char* kFirstNode = "node-a";
inline constexpr const char* kPage = "hello through the tunnel\n";

// What the start must refuse at the namespace's resolv.conf, which `ip netns exec` mounts on
// /etc/resolv.conf: a link to an endless device and a FIFO that nobody writes, each with the
// start's error text.
struct NoRegularResolvConf {
  const char* name;
  std::function<void(const std::filesystem::path&)> make;
  std::string error;
};
inline std::vector<NoRegularResolvConf> no_regular_resolv_confs() {
  const std::string why = "the resolver configuration in force cannot be read: /etc/resolv.conf is ";
  return {{"a link to /dev/zero", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); },
           why + "a character device, not a regular file"},
          {"a FIFO", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, why + "a FIFO, not a regular file"},
          // Left by a program that listened there: it cannot even be opened.
          {"a socket",
           [](const auto& p) {
             const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
             ASSERT_GE(s, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             ASSERT_LT(p.string().size(), sizeof address.sun_path);
             std::copy_n(p.c_str(), p.string().size(), address.sun_path);
             const int bound = ::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
             ::close(s);
             ASSERT_EQ(bound, 0) << p;
           },
           why + "a socket, not a regular file"}};
}

// DNS server texts from a caller that hold the public resolver's address and, after a NUL,
// more: resolver lines of the caller's own, or a long tail. Neither text is an address, and
// nothing of either may reach a resolver file.
struct HostileDnsText {
  const char* name;
  std::string text;
};
inline std::vector<HostileDnsText> hostile_dns_texts() {
  using namespace std::string_literals;
  return {{"resolver lines after a NUL", kPublicDns + "\0\nsearch evil.test\noptions ndots:9 trust-ad"s},
          {"289 bytes after a NUL", kPublicDns + "\0"s + std::string(289, 'x')}};
}

// Whether `file` is the tunnel's resolver file and nothing more: comment lines and
// "nameserver <address>" lines, each address whole.
inline ::testing::AssertionResult names_only_addresses(const std::string& file) {
  if (file.find('\0') != std::string::npos) return ::testing::AssertionFailure() << "a NUL in " << file;
  std::istringstream lines(file);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("#")) continue;
    if (!line.starts_with("nameserver ") || !IpAddress::parse(line.substr(11))) {
      return ::testing::AssertionFailure() << "the line \"" << line << "\" in\n" << file;
    }
  }
  return ::testing::AssertionSuccess();
}

// Writes `theirs` over `file` in place, as a DHCP client in the namespace would, and waits
// (30 s at most) until the provider has put `ours` back.
inline bool rewritten_then_put_back(const std::filesystem::path& file, const std::string& theirs,
                                    const std::string& ours) {
  {
    std::ofstream out(file, std::ios::trunc);
    out << theirs;
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (read_file(file).value_or("") != ours && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  return read_file(file).value_or("") == ours;
}

// One packet as `tcpdump -nn -q -t` prints it.
struct SeenPacket {
  std::string family;  // "IP", "IP6" or what else tcpdump names ("ARP, ...")
  std::string src, dst;
  int sport = -1, dport = -1;
  std::string line;
};

inline SeenPacket parse_packet(const std::string& line) {
  SeenPacket p;
  p.line = line;
  std::istringstream words(line);
  std::string src, arrow, dst;
  words >> p.family >> src >> arrow >> dst;
  if ((p.family != "IP" && p.family != "IP6") || arrow != ">") return p;
  if (!dst.empty() && dst.back() == ':') dst.pop_back();
  auto split = [&](const std::string& text, std::string& host, int& port) {
    // IPv4 "a.b.c.d.port"; IPv6 "x::y.port"; ICMP has no port.
    const auto dots = std::count(text.begin(), text.end(), '.');
    const bool has_port = p.family == "IP" ? dots == 4 : dots == 1;
    if (!has_port) {
      host = text;
      return;
    }
    const auto at = text.rfind('.');
    host = text.substr(0, at);
    port = std::atoi(text.c_str() + at + 1);
  };
  split(src, p.src, p.sport);
  split(dst, p.dst, p.dport);
  return p;
}

// tcpdump on an interface of a namespace, writing to a file until stopped.
class Capture {
 public:
  Capture(const std::string& ns, const std::string& interface, const std::filesystem::path& file)
      : file_(file), err_(file.string() + ".err") {
    child_ = Child({"ip", "netns", "exec", ns, "tcpdump", "-i", interface, "-nn", "--immediate-mode", "-U", "-s", "200", "-w",
                    file.string()},
                   err_);
    for (int i = 0; i < 3000; ++i) {
      if (brimlet::testing::read_file(err_).find("listening on") != std::string::npos) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  bool ready() const { return ready_; }
  // Ends the capture; every packet seen.
  std::vector<SeenPacket> stop() {
    std::this_thread::sleep_for(200ms);  // what is on its way still arrives
    child_.stop();
    auto r = brimlet::netns::run({"tcpdump", "-nn", "-q", "-t", "-r", file_.string()});
    std::vector<SeenPacket> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) out.push_back(parse_packet(line));
    return out;
  }

 private:
  std::filesystem::path file_;
  std::string err_;
  Child child_;
  bool ready_ = false;
};

class ProviderWorld {
 public:
  static std::string unavailable() {
    if (auto why = ne::testing::Namespace::unavailable(); !why.empty()) return why;
    for (const char* tool : {"tcpdump", "curl", "dig", "python3", "iperf3", "perl"}) {
      if (!brimlet::netns::ok({"sh", "-c", std::string("command -v ") + tool})) return std::string(tool) + " is missing";
    }
    return "";
  }

  ProviderWorld()
      : cli_("pcli"), rtr_("prtr"), net_("pnet"), id_(std::to_string(::getpid())), dir_(brimlet::testing::scratch_dir()) {}

  ~ProviderWorld() {
    session_.reset();
    servers_.clear();
    nodes_.clear();
    api_.reset();
    public_dns_.reset();
    local_dns_.reset();
    std::error_code ec;
    std::filesystem::remove_all(etc_, ec);
    std::filesystem::remove_all(dir_, ec);
  }

  std::string up() {
    if (!cli_.created() || !rtr_.created() || !net_.created()) return "cannot create the namespaces";
    const std::string a = "vpc" + id_ + "a", b = "vpc" + id_ + "b", c = "vpr" + id_ + "a", d = "vpr" + id_ + "b";
    veth_ = a;
    const std::vector<std::vector<std::string>> steps = {
        // No router solicitations, autoconfiguration or duplicate detection: the outside veth
        // carries only what the test causes.
        {"ip", "netns", "exec", cli_.name(), "sysctl", "-qw", "net.ipv6.conf.all.accept_ra=0",
         "net.ipv6.conf.default.accept_ra=0", "net.ipv6.conf.all.router_solicitations=0",
         "net.ipv6.conf.default.router_solicitations=0", "net.ipv6.conf.all.accept_dad=0",
         "net.ipv6.conf.default.accept_dad=0", "net.ipv6.conf.all.keep_addr_on_down=1",
         "net.ipv6.conf.default.keep_addr_on_down=1", "net.ipv4.conf.all.rp_filter=2",
         "net.ipv4.conf.default.rp_filter=2"},
        {"ip", "link", "add", a, "netns", cli_.name(), "type", "veth", "peer", "name", b, "netns", rtr_.name()},
        {"ip", "link", "add", c, "netns", rtr_.name(), "type", "veth", "peer", "name", d, "netns", net_.name()},
        {"ip", "netns", "exec", rtr_.name(), "sysctl", "-qw", "net.ipv4.ip_forward=1",
         "net.ipv6.conf.all.forwarding=1"},
        {"ip", "-n", cli_.name(), "addr", "add", "10.71.0.2/24", "dev", a},
        {"ip", "-n", cli_.name(), "addr", "add", "fd71::2/64", "dev", a, "nodad"},
        {"ip", "-n", rtr_.name(), "addr", "add", "10.71.0.1/24", "dev", b},
        {"ip", "-n", rtr_.name(), "addr", "add", "fd71::1/64", "dev", b, "nodad"},
        {"ip", "-n", rtr_.name(), "addr", "add", "10.72.0.1/24", "dev", c},
        {"ip", "-n", rtr_.name(), "addr", "add", "fd72::1/64", "dev", c, "nodad"},
        {"ip", "-n", net_.name(), "addr", "add", "10.72.0.2/24", "dev", d},
        {"ip", "-n", net_.name(), "addr", "add", "fd72::2/64", "dev", d, "nodad"},
        {"ip", "-n", net_.name(), "addr", "add", "1.2.3.30/24", "dev", d},
        {"ip", "-n", cli_.name(), "link", "set", a, "up"},
        {"ip", "-n", rtr_.name(), "link", "set", b, "up"},
        {"ip", "-n", rtr_.name(), "link", "set", c, "up"},
        {"ip", "-n", net_.name(), "link", "set", d, "up"},
        {"ip", "-n", cli_.name(), "route", "add", "default", "via", "10.71.0.1"},
        {"ip", "-n", cli_.name(), "-6", "route", "add", "default", "via", "fd71::1"},
        {"ip", "-n", rtr_.name(), "route", "add", "1.2.3.0/24", "via", "10.72.0.2"},
        {"ip", "-n", net_.name(), "route", "add", "default", "via", "10.72.0.1"},
        {"ip", "-n", net_.name(), "-6", "route", "add", "default", "via", "fd72::1"},
    };
    for (const auto& step : steps) {
      if (!brimlet::netns::ok(step)) return "failed: " + join(step);
    }
    for (int i = 0; i < 100 && cli_.ip({"addr"}).find("tentative") != std::string::npos; ++i) {
      std::this_thread::sleep_for(20ms);
    }
    for (const char* extra : {kNodeAddress, kApiAddress, "10.72.0.12", "10.72.0.13", kWebAddress, kDirectAddress,
                              kPublicDns, kLocalDns}) {
      if (!brimlet::netns::ok({"ip", "-n", net_.name(), "addr", "add", std::string(extra) + "/24", "dev", d})) {
        return std::string("cannot add ") + extra;
      }
    }

    // What the provider finds in its namespace: the resolver before the tunnel, and the test
    // CA in place of the system's bundle.
    etc_ = std::filesystem::path("/etc/netns") / cli_.name();
    std::filesystem::create_directories(etc_ / "ssl" / "certs");
    resolv_conf_ = "nameserver " + std::string(kLocalDns) + "\noptions timeout:2 attempts:1\n";
    if (!write_file_atomic(etc_ / "resolv.conf", resolv_conf_, 0644) ||
        !write_file_atomic(etc_ / "ssl" / "certs" / "ca-certificates.crt", peers::TestPki::process_pki().ca_pem(),
                           0644)) {
      return "cannot write the namespace's /etc files";
    }

    // The engine's data files: 1.2.3.0/24 is China in the test database; two domestic sites.
    assets_ = dir_ / "assets";
    std::filesystem::create_directories(assets_);
    std::filesystem::copy_file(brimlet::testing::country_mmdb(4), assets_ / "geo.mmdb",
                               std::filesystem::copy_options::overwrite_existing);
    brimlet::testing::write_file(assets_ / "site_cn_binary.dat",
                                 brimlet::testing::smart_records({"cn-site.test", "udp-cn.test"}));
    state_ = dir_ / "state";

    peers::LeafRequest leaf;
    leaf.ip_addresses = {kNodeAddress, kApiAddress, "10.72.0.12", "10.72.0.13"};
    leaf.dns_names = {kApiHost};
    auto cert = peers::TestPki::process_pki().issue("world-" + id_, leaf);
    if (!cert) return "leaf: " + cert.error();
    cert_ = *cert;
    if (std::string e = start_servers(); !e.empty()) return e;
    return "";
  }

  // A test node of the node list, by name: on the same port every time it starts, with the
  // auth text the list gives it ("<name>-auth"; the first node's is the start options').
  struct NodeSetup {
    std::string address;
    std::string datacenter = "dc1";
    std::chrono::milliseconds handshake_delay{0};
  };
  std::string start_node(const std::string& name = kFirstNode, std::optional<NodeSetup> setup = std::nullopt) {
    if (setup) setups_[name] = *setup;
    const NodeSetup& s = setups_.at(name);
    ne::testing::Namespace::Enter inside(net_);
    if (!inside.entered()) return "cannot enter the servers' namespace";
    peers::NodeOptions o;
    o.quic.address = s.address;
    o.quic.port = node_ports_[name];
    o.quic.cert_file = cert_.cert_file;
    o.quic.key_file = cert_.key_file;
    o.quic.handshake_delay = s.handshake_delay;
    o.auth = auth_of(name);
    o.hosts = {{"web.test", kWebAddress}, {"echo.test", kWebAddress}, {"cn-site.test", kDomesticAddress},
               {"udp-cn.test", kDomesticAddress}};
    o.allowed_targets = {"10.72.0.0/24", "1.2.3.0/24"};
    auto node = std::make_unique<peers::NodeServer>(o);
    if (auto r = node->start(); !r) return name + ": " + r.error();
    node_ports_[name] = node->port();
    nodes_[name] = std::move(node);
    return "";
  }
  void stop_node(const std::string& name = kFirstNode) { nodes_.at(name)->stop(); }
  peers::NodeServer& node(const std::string& name = kFirstNode) { return *nodes_.at(name); }
  std::uint16_t node_port(const std::string& name = kFirstNode) const { return node_ports_.at(name); }
  std::map<std::string, std::uint16_t> node_ports() const { return node_ports_; }

  // What the API server answers to a node-list request: the running nodes named, in Japan.
  void publish_nodes(const std::vector<std::string>& names) {
    PbMessage m;
    m.set_type(VPN_NODES);
    auto& japan = (*m.mutable_vpn_nodes_response()->mutable_nodes_by_country())["JP"];
    for (const auto& name : names) {
      VpnNode* n = japan.add_nodes();
      n->set_name(name);
      n->set_code(name);
      n->set_ip(setups_.at(name).address);
      n->set_country_code("JP");
      n->set_is_online(true);
      n->set_datacenter(setups_.at(name).datacenter);
      n->set_city("tokyo");
      n->mutable_hysteria()->set_port(node_ports_.at(name));
      n->mutable_hysteria()->set_auth(auth_of(name));
    }
    api_->script(VPN_NODES, peers::Answer::reply(m));
  }
  peers::ApiServer& api() { return *api_; }
  peers::DnsServer& public_dns() { return *public_dns_; }
  peers::DnsServer& local_dns() { return *local_dns_; }

  brimlet::netns::RunResult in_cli(std::vector<std::string> argv, std::chrono::seconds limit = 30s) {
    std::vector<std::string> full = {"ip", "netns", "exec", cli_.name()};
    full.insert(full.end(), argv.begin(), argv.end());
    return brimlet::netns::run(full, limit, (dir_ / "cli.err").string());
  }
  // The page through curl, by URL, with extra curl arguments.
  std::string curl(const std::string& url, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    return in_cli(argv).out;
  }
  // One datagram to host:port and its echo (empty when none came).
  std::string udp_echo(const std::string& host, int port, const std::string& text) {
    return in_cli({"python3", "-c",
                   "import socket, sys\n"
                   "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                   "s.settimeout(5)\n"
                   "s.sendto(sys.argv[3].encode(), (sys.argv[1], int(sys.argv[2])))\n"
                   "try:\n"
                   "    print(s.recvfrom(2048)[0].decode(), end='')\n"
                   "except socket.timeout:\n"
                   "    pass\n",
                   host, std::to_string(port), text})
        .out;
  }

  // Routes, rules, links and addresses of the provider's namespace.
  std::string network_snapshot() const {
    return cli_.ip({"rule"}) + cli_.ip({"-4", "route", "show", "table", "all"}) +
           cli_.ip({"-6", "route", "show", "table", "all"}) + cli_.ip({"link"}) + cli_.ip({"addr"});
  }
  // The same and the namespace's resolv.conf.
  std::string snapshot() const { return network_snapshot() + read_file(resolv_conf_path()).value_or("<missing>"); }
  std::filesystem::path resolv_conf_path() const { return etc_ / "resolv.conf"; }

  ne::TunnelSessionSettings session_settings() const {
    ne::TunnelSessionSettings s;
    s.provider = ne::testing::ip_command();
    s.arguments = {"netns",       "exec",        cli_.name(),      VORNVPN_TUNNEL, "--state-dir",
                   state_.string(), "--asset-dir", assets_.string(), "--api-resolver", kLocalDns};
    s.socket_parent = dir_;
    // A sanitizer build started through `ip netns exec` on a loaded machine: the connection
    // that the passing path waits for may take long.
    s.connect_timeout = vorn::bounded_wait::kPassingPathLimit;
    return s;
  }

  ne::TunnelOptions options(const std::string& mode) const {
    return {{"server_ip", std::string(kNodeAddress)},
            {"server_port", std::int64_t{node_port()}},
            {"auth", std::string(kNodeAuth)},
            {"cc_rx", std::int64_t{12'500'000}},
            {"cc_tx", std::int64_t{12'500'000}},
            {"device_id", std::string("DEVICE-WORLD")},
            {"vorn_api_domain_port", std::string(kApiHost) + ":" + std::to_string(api_->port())},
            {"remote_dns_servers", std::string(kPublicDns)},
            {"remote_dns_servers_array", ne::Strings{kPublicDns}},
            {"mode", mode},
            {"log_level", std::string("info")},
            {"http_proxy_port", std::int64_t{1087}},
            {"socks_proxy_port", std::int64_t{1086}},
            {"direct_ip_cidrs", std::string(kDirectAddress) + "/32"},
            {"fastest_mode", false}};
  }

  Capture capture(const std::string& interface, const std::string& name) {
    return Capture(cli_.name(), interface, dir_ / (name + ".pcap"));
  }

  const ne::testing::Namespace& cli() const { return cli_; }
  const std::string& veth() const { return veth_; }
  const std::filesystem::path& state() const { return state_; }
  const std::filesystem::path& assets() const { return assets_; }
  const std::filesystem::path& dir() const { return dir_; }
  // What went wrong, for a failing assertion.
  std::string diagnostics() const {
    return "applications:\n" + brimlet::netns::tail_of((dir_ / "cli.err").string()) + "servers:\n" +
           brimlet::netns::tail_of((dir_ / "servers.err").string());
  }

 private:
  static std::string auth_of(const std::string& name) { return name == kFirstNode ? kNodeAuth : name + "-auth"; }
  static std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& a : v) s += (s.empty() ? "" : " ") + a;
    return s;
  }

  std::string start_servers() {
    {
      ne::testing::Namespace::Enter inside(net_);
      if (!inside.entered()) return "cannot enter the servers' namespace";
      public_dns_ = std::make_unique<peers::DnsServer>(peers::DnsOptions{
          .address = kPublicDns, .port = 53, .ttl = 60,
          .records = {{"web.test", {kWebAddress}}, {"cn-site.test", {kDomesticAddress}}}});
      local_dns_ = std::make_unique<peers::DnsServer>(peers::DnsOptions{
          .address = kLocalDns, .port = 53, .ttl = 60,
          .records = {{"udp-cn.test", {kDomesticAddress}},
                      {"cn-site.test", {kDomesticAddress}},
                      {kApiHost, {kApiAddress}}}});
      if (!public_dns_->start() || !local_dns_->start()) return "the DNS servers did not start";
      peers::ApiOptions api;
      api.quic.address = kApiAddress;
      api.quic.cert_file = cert_.cert_file;
      api.quic.key_file = cert_.key_file;
      api_ = std::make_unique<peers::ApiServer>(api);
      if (auto r = api_->start(); !r) return "API server: " + r.error();
    }
    if (std::string e = start_node(kFirstNode, NodeSetup{kNodeAddress}); !e.empty()) return e;
    publish_nodes({kFirstNode});

    std::filesystem::create_directories(dir_ / "www");
    brimlet::testing::write_file(dir_ / "www" / "index.txt", kPage);
    const std::string err = (dir_ / "servers.err").string();
    auto in_net = [&](std::vector<std::string> argv) {
      std::vector<std::string> full = {"ip", "netns", "exec", net_.name()};
      full.insert(full.end(), argv.begin(), argv.end());
      return full;
    };
    servers_.emplace_back(in_net({"python3", "-m", "http.server", std::to_string(kHttpPort), "--bind", "0.0.0.0",
                                  "--directory", (dir_ / "www").string()}),
                          err);
    // One socket per address, so that every echo leaves from the address it was sent to.
    servers_.emplace_back(in_net({"python3", "-c",
                                  "import select, socket\n"
                                  "socks = []\n"
                                  "for a in ('" + std::string(kWebAddress) + "', '" + kDomesticAddress + "', '" +
                                      kDirectAddress + "'):\n"
                                  "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                  "    s.bind((a, " + std::to_string(kEchoPort) + "))\n"
                                  "    socks.append(s)\n"
                                  "while True:\n"
                                  "    for s in select.select(socks, [], [])[0]:\n"
                                  "        data, peer = s.recvfrom(65535)\n"
                                  "        s.sendto(data, peer)\n"}),
                          err);
    servers_.emplace_back(in_net({"iperf3", "-s", "-B", kWebAddress, "-p", std::to_string(kIperfPort)}), err);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    auto listening = [&](const char* proto, int port) {
      auto r = brimlet::netns::run(in_net({"ss", "-H", proto, "sport", "=", ":" + std::to_string(port)}), 10s);
      return r.status == 0 && !r.out.empty();
    };
    while (!(listening("-ltn", kHttpPort) && listening("-lun", kEchoPort) && listening("-ltn", kIperfPort))) {
      if (std::chrono::steady_clock::now() > deadline) return "the servers did not start:\n" + brimlet::netns::tail_of(err);
      std::this_thread::sleep_for(100ms);
    }
    return "";
  }

  ne::testing::Namespace cli_, rtr_, net_;
  std::string id_;
  std::filesystem::path dir_, etc_, assets_, state_;
  std::string veth_, resolv_conf_;
  peers::CertFiles cert_;
  std::map<std::string, NodeSetup> setups_;
  std::map<std::string, std::uint16_t> node_ports_;
  std::map<std::string, std::unique_ptr<peers::NodeServer>> nodes_;
  std::unique_ptr<peers::ApiServer> api_;
  std::unique_ptr<peers::DnsServer> public_dns_, local_dns_;
  std::vector<Child> servers_;
  std::unique_ptr<ne::TunnelSession> session_;
};

}  // namespace vorn::tunnel_provider::testing
