// The network settings applied for real, inside namespaces the test makes:
//
//   app (where the tunnel runs) -- veth 10.77.0.2/24, fd77::2/64 -- out 10.77.0.1/24, fd77::1/64
//                                                                     lo: 203.0.113.1, 192.0.2.1, 2001:db8::1
//
// app's main table sends everything to out; the applier's rules then decide what goes into
// the TUN device instead. resolv.conf is a file of the test's own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <thread>

#include "settings_plan.h"
#include "vorn/file_io.h"
#include "vorn/network_extension/interface_watch.h"
#include "vorn/network_extension/network_settings_applier.h"
#include "vorn/network_extension/socket_marker.h"
#include "vorn/network_extension/testing/inbox.h"
#include "vorn/network_extension/testing/netns.h"
#include "vorn/network_extension/testing/resolved_double.h"
#include "vorn/network_extension/testing/sample_settings.h"

namespace vorn::ne {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Namespace;

const std::string kResolvConf = "# the machine's own\nnameserver 10.77.0.1\noptions edns0 trust-ad\n";

TunnelNetworkSettings tunnel_settings() {
  return testing::sample_tunnel_settings({{"192.0.2.0", "255.255.255.0"}, {"198.51.100.7", "255.255.255.0"}});
}

class Applied : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Namespace::unavailable(); !why.empty()) GTEST_SKIP() << "namespace test skipped: " << why;
    const std::string pid = std::to_string(::getpid());
    app_ = std::make_unique<Namespace>("app");
    out_ = std::make_unique<Namespace>("out");
    ASSERT_TRUE(app_->created() && out_->created());
    const std::string a = "vnea" + pid, o = "vneo" + pid;
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", a, "netns", app_->name(), "type", "veth", "peer", "name", o, "netns", out_->name()},
             // No link-local addresses: their duplicate detection would change the snapshots.
             {"ip", "-n", app_->name(), "link", "set", a, "addrgenmode", "none"},
             {"ip", "-n", out_->name(), "link", "set", o, "addrgenmode", "none"},
             {"ip", "-n", app_->name(), "addr", "add", "10.77.0.2/24", "dev", a},
             {"ip", "-n", app_->name(), "addr", "add", "fd77::2/64", "dev", a, "nodad"},
             {"ip", "-n", app_->name(), "link", "set", a, "up"},
             {"ip", "-n", app_->name(), "route", "add", "default", "via", "10.77.0.1"},
             {"ip", "-n", app_->name(), "-6", "route", "add", "default", "via", "fd77::1"},
             {"ip", "-n", out_->name(), "addr", "add", "10.77.0.1/24", "dev", o},
             {"ip", "-n", out_->name(), "addr", "add", "fd77::1/64", "dev", o, "nodad"},
             {"ip", "-n", out_->name(), "link", "set", o, "up"},
             {"ip", "-n", out_->name(), "addr", "add", "203.0.113.1/32", "dev", "lo"},
             {"ip", "-n", out_->name(), "addr", "add", "192.0.2.1/32", "dev", "lo"},
             {"ip", "-n", out_->name(), "addr", "add", "2001:db8::1/128", "dev", "lo"},
         }) {
      ASSERT_TRUE(testing::succeeds(step)) << testing::command(step);
    }
    // Loose reverse-path filtering, as desktop systems set it.
    app_->exec({"/usr/sbin/sysctl", "-qw", "net.ipv4.conf.all.rp_filter=2"});

    dir_ = fs::temp_directory_path() / ("vne-applier-" + pid);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    settings_.state_directory = dir_ / "state";
    settings_.resolv_conf = dir_ / "resolv.conf";
    settings_.dns_backend = DnsBackend::kResolvConf;
    ASSERT_TRUE(write_file_atomic(settings_.resolv_conf, kResolvConf, 0644));

    inside_ = std::make_unique<Namespace::Enter>(*app_);
    ASSERT_TRUE(inside_->entered());
    auto device = open_tun_device("vnet" + pid);
    ASSERT_TRUE(device) << device.error().message();
    device_ = std::move(device->first);
    interface_ = device->second;
    // Once up, a device keeps the default queueing discipline the kernel gave it; a device
    // that has been up before is what the snapshots compare.
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"addrgenmode", "none"}, {"up"}, {"down"}}) {
      std::vector<std::string> argv = {"link", "set", interface_.name};
      argv.insert(argv.end(), step.begin(), step.end());
      ASSERT_TRUE(app_->ip(argv).rfind("<failed", 0) != 0);
    }
  }

  void TearDown() override {
    device_.reset();
    inside_.reset();
    out_.reset();
    app_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Everything the settings may touch, as text.
  std::string snapshot() const {
    std::string s;
    for (const auto& args : std::vector<std::vector<std::string>>{{"rule"},
                                                                  {"-4", "route", "show", "table", "all"},
                                                                  {"-6", "route", "show", "table", "all"},
                                                                  {"link"},
                                                                  {"addr"}}) {
      s += "== ip";
      for (const auto& a : args) s += " " + a;
      s += "\n" + app_->ip(args);
    }
    s += "== resolv.conf\n" + read_file(settings_.resolv_conf).value_or("<missing>");
    std::error_code ec;
    s += "== state files\n";
    for (const auto& e : fs::directory_iterator(settings_.state_directory, ec)) s += e.path().filename().string() + "\n";
    return s;
  }

  std::unique_ptr<Namespace> app_, out_;
  std::unique_ptr<Namespace::Enter> inside_;
  fs::path dir_;
  ApplierSettings settings_;
  UniqueFd device_;
  TunnelInterface interface_;
};

TEST_F(Applied, ApplyThenUndoLeavesTheSystemAsItWas) {
  const std::string before = snapshot();
  SystemSettingsApplier applier(settings_);
  auto r = applier.apply(tunnel_settings(), interface_);
  ASSERT_TRUE(r) << r.error().to_string();

  const std::string during = snapshot();
  const std::string rules = app_->ip({"rule"});
  EXPECT_NE(rules.find("20000:\tfrom all fwmark 0x766e lookup main proto 201"), std::string::npos) << rules;
  EXPECT_NE(rules.find("20001:\tfrom all to 192.0.2.0/24 lookup main proto 201"), std::string::npos) << rules;
  EXPECT_NE(rules.find("20001:\tfrom all to 198.51.100.0/24 lookup main proto 201"), std::string::npos) << rules;
  // The local network alone is taken from main, never whatever else main holds.
  EXPECT_NE(rules.find("20002:\tfrom all to 10.77.0.0/24 lookup main proto 201"), std::string::npos) << rules;
  EXPECT_EQ(rules.find("suppress_prefixlength"), std::string::npos) << rules;
  const std::string rules6 = app_->ip({"-6", "rule"});
  EXPECT_NE(rules6.find("20002:\tfrom all to fd77::/64 lookup main proto 201"), std::string::npos) << rules6;
  EXPECT_NE(rules.find("20003:\tnot from all fwmark 0x766e lookup 30318 proto 201"), std::string::npos) << rules;
  EXPECT_NE(app_->ip({"-6", "route", "show", "table", "30318"}).find("unreachable default"), std::string::npos);
  EXPECT_NE(app_->ip({"addr", "show", "dev", interface_.name}).find("inet 100.64.0.2/24"), std::string::npos);
  EXPECT_NE(app_->ip({"link", "show", "dev", interface_.name}).find("mtu 1400"), std::string::npos);
  EXPECT_EQ(read_file(settings_.resolv_conf).value_or(""),
            "# Written by VornVPN while the tunnel is up; the previous file returns when it stops.\n"
            "nameserver 8.8.8.8\nnameserver 1.1.1.1\n");
  EXPECT_EQ(read_file(settings_.state_directory / "proxy.pac").value_or(""),
            tunnel_settings().proxy_settings->proxy_auto_configuration_javascript);
  EXPECT_NE(read_file(settings_.state_directory / "proxy.env").value_or("").find("https_proxy=http://127.0.0.1:1087\n"),
            std::string::npos);

  // Applying again replaces the settings rather than stacking them.
  ASSERT_TRUE(applier.apply(tunnel_settings(), interface_));
  EXPECT_EQ(snapshot(), during);

  ASSERT_TRUE(applier.undo());
  EXPECT_EQ(snapshot(), before);
  ASSERT_TRUE(applier.undo());  // once more changes nothing
  EXPECT_EQ(snapshot(), before);
}

TEST_F(Applied, ASymlinkedResolvConfComesBackAsTheSymlink) {
  fs::remove(settings_.resolv_conf);
  ASSERT_TRUE(write_file_atomic(dir_ / "stub-resolv.conf", kResolvConf, 0644));
  fs::create_symlink("stub-resolv.conf", settings_.resolv_conf);
  const std::string before = snapshot();
  SystemSettingsApplier applier(settings_);
  ASSERT_TRUE(applier.apply(tunnel_settings(), interface_));
  EXPECT_FALSE(fs::is_symlink(settings_.resolv_conf));
  EXPECT_EQ(read_file(dir_ / "stub-resolv.conf").value_or(""), kResolvConf);
  ASSERT_TRUE(applier.undo());
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(fs::read_symlink(settings_.resolv_conf), "stub-resolv.conf");
}

TEST_F(Applied, ResolvedGetsTheLinkSettingsAndTheirRevert) {
  settings_.dns_backend = DnsBackend::kResolved;
  auto resolved = std::make_unique<testing::ResolvedDouble>();
  auto* calls = resolved.get();
  const std::string before = snapshot();
  SystemSettingsApplier applier(settings_, std::move(resolved));
  ASSERT_TRUE(applier.apply(tunnel_settings(), interface_));
  ASSERT_TRUE(applier.undo());
  const std::string i = std::to_string(interface_.index);
  EXPECT_EQ(calls->calls(), (std::vector<std::string>{"dns " + i + " 8.8.8.8 1.1.1.1", "domain " + i + " ~.",
                                                      "default-route " + i + " yes", "revert " + i}));
  EXPECT_EQ(snapshot(), before);  // resolv.conf itself untouched throughout
}

TEST_F(Applied, AFailedApplyTakesBackWhatItDid) {
  settings_.dns_backend = DnsBackend::kResolved;
  auto resolved = std::make_unique<testing::ResolvedDouble>();
  resolved->fail_next("Link not known");
  const std::string before = snapshot();
  SystemSettingsApplier applier(settings_, std::move(resolved));
  auto r = applier.apply(tunnel_settings(), interface_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, kNetworkSettingsFailed);
  EXPECT_EQ(r.error().description, "Link not known");
  EXPECT_EQ(snapshot(), before);
}

// --- settings prepared while a start waits for its engine ---

// A snapshot without the state directory's files: what the system itself looks like.
std::string system_of(const std::string& snapshot) { return snapshot.substr(0, snapshot.find("== state files")); }

TEST_F(Applied, PreparedSettingsChangeNothingUntilAppliedThenApplyAsUnpreparedOnes) {
  const std::string before = snapshot();
  std::string unprepared;
  {
    SystemSettingsApplier applier(settings_);
    ASSERT_TRUE(applier.apply(tunnel_settings(), interface_));
    unprepared = snapshot();
    ASSERT_TRUE(applier.undo());
  }
  SystemSettingsApplier applier(settings_);
  auto prepared = applier.prepare(tunnel_settings(), interface_);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(system_of(snapshot()), system_of(before));
  // A second name keeps the prepared journal's file apart from any the apply might write anew.
  const fs::path journal = settings_.state_directory / "network.journal";
  const fs::path prepared_journal = dir_ / "prepared.journal";
  fs::create_hard_link(journal, prepared_journal);
  auto applied = applier.apply(tunnel_settings(), interface_);
  ASSERT_TRUE(applied) << applied.error().to_string();
  EXPECT_TRUE(fs::equivalent(journal, prepared_journal)) << "the apply journaled its plan again";
  fs::remove(prepared_journal);
  EXPECT_EQ(snapshot(), unprepared);
  ASSERT_TRUE(applier.undo());
  EXPECT_EQ(snapshot(), before);
}

// A start that fails or is stopped before its engine is ready, and one that is killed then.
TEST_F(Applied, APreparationNeverAppliedIsTakenBackByAStopOrAfterAKill) {
  const std::string before = snapshot();
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed after preparing" : "stopped after preparing");
    if (!killed) {
      SystemSettingsApplier applier(settings_);
      ASSERT_TRUE(applier.prepare(tunnel_settings(), interface_));
      ASSERT_TRUE(applier.undo());
    } else {
      pid_t child = ::fork();
      if (child == 0) {
        SystemSettingsApplier applier(settings_);
        if (!applier.prepare(tunnel_settings(), interface_)) ::_exit(3);
        ::raise(SIGKILL);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status)) << "the preparing process ended with " << status;
      auto undone = undo_network_settings(settings_);
      ASSERT_TRUE(undone) << undone.error();
    }
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(Applied, WhatChangedSinceThePreparationIsWhatTheApplyAndItsUndoFollow) {
  const std::string before = snapshot();
  const std::string rewritten = "# the network's own manager\nnameserver 10.77.0.53\n";
  TunnelNetworkSettings other = tunnel_settings();
  other.dns_settings->servers = {"9.9.9.9"};
  struct Case {
    const char* what;
    bool rewrite_resolv_conf;
    TunnelNetworkSettings applied;
    std::string resolver_while_up;
    std::string resolv_conf_after;
  };
  const Case cases[] = {
      {"resolv.conf rewritten by another program", true, tunnel_settings(), "nameserver 8.8.8.8\n", rewritten},
      {"other settings applied than prepared", false, other, "nameserver 9.9.9.9\n", kResolvConf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write_file_atomic(settings_.resolv_conf, kResolvConf, 0644));
    SystemSettingsApplier applier(settings_);
    ASSERT_TRUE(applier.prepare(tunnel_settings(), interface_));
    if (c.rewrite_resolv_conf) {
      ASSERT_TRUE(write_file_atomic(settings_.resolv_conf, rewritten, 0644));
    }
    auto applied = applier.apply(c.applied, interface_);
    ASSERT_TRUE(applied) << applied.error().to_string();
    EXPECT_NE(read_file(settings_.resolv_conf).value_or("").find(c.resolver_while_up), std::string::npos);
    ASSERT_TRUE(applier.undo());
    EXPECT_EQ(read_file(settings_.resolv_conf).value_or(""), c.resolv_conf_after);
  }
  ASSERT_TRUE(write_file_atomic(settings_.resolv_conf, kResolvConf, 0644));
  EXPECT_EQ(snapshot(), before);
}

// SIGKILL of the applier between any two steps (just after a step's record is on disk, and
// just after the step itself), then the clean-up from the journal.
TEST_F(Applied, UndoAfterAKillAtAnyStepRestoresEverything) {
  const std::string before = snapshot();
  auto plan = plan_changes(tunnel_settings(), interface_, settings_, false);
  ASSERT_TRUE(plan);
  for (std::size_t step = 0; step < plan->size(); ++step) {
    for (StepPhase phase : {StepPhase::kJournaled, StepPhase::kDone}) {
      SCOPED_TRACE("killed at step " + std::to_string(step) + ((*plan)[step]["op"].get<std::string>()) +
                   (phase == StepPhase::kDone ? " (done)" : " (journaled)"));
      pid_t child = ::fork();
      if (child == 0) {
        ApplierSettings s = settings_;
        s.step_hook = [&](std::size_t at, StepPhase p) {
          if (at == step && p == phase) {
        ::raise(SIGKILL);
      }
        };
        SystemSettingsApplier applier(s);
        (void)applier.apply(tunnel_settings(), interface_);
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      ASSERT_TRUE(fs::exists(settings_.state_directory / "network.journal"));
      auto undone = undo_network_settings(settings_);
      ASSERT_TRUE(undone) << undone.error();
      EXPECT_EQ(snapshot(), before);
    }
  }
}

// A stop asked for before any step of the apply is heard there: no change after it, and what
// was made is taken back.
TEST_F(Applied, AStopAskedForAtAnyStepEndsTheApplyThereWithItsChangesTakenBack) {
  const std::string before = snapshot();
  std::size_t made = 0;
  ApplierSettings s = settings_;
  s.step_hook = [&](std::size_t, StepPhase p) { made += p == StepPhase::kDone; };
  {
    // How many changes the whole apply makes (the local network's rule among them).
    SystemSettingsApplier applier(s);
    ASSERT_TRUE(applier.apply(tunnel_settings(), interface_));
    ASSERT_TRUE(applier.undo());
  }
  const std::size_t changes = made;
  for (std::size_t step = 0; step <= changes; ++step) {
    SCOPED_TRACE("stop asked for after " + std::to_string(step) + " of " + std::to_string(changes) + " changes");
    made = 0;
    SystemSettingsApplier applier(s);
    auto applied = applier.apply(tunnel_settings(), interface_, [&] { return made >= step; });
    if (step == changes) {
      // Nothing left to stop: the settings are in force.
      ASSERT_TRUE(applied) << applied.error().to_string();
      ASSERT_TRUE(applier.undo());
    } else {
      ASSERT_FALSE(applied);
      EXPECT_EQ(applied.error(), settings_error(kNetworkSettingsCanceled, "the tunnel is stopping"));
      EXPECT_EQ(made, step);
    }
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(Applied, WithoutItsJournalTheCleanupFindsWhatCarriesOurProtocol) {
  device_.reset();  // the device goes with the provider that made it, as it would
  const std::string before = snapshot();
  pid_t child = ::fork();
  if (child == 0) {
    // A name of its own: the test's device may still be on its way out of the kernel.
    auto device = open_tun_device(interface_.name + "k");
    if (!device) ::_exit(2);
    SystemSettingsApplier applier(settings_);
    if (!applier.apply(tunnel_settings(), device->second)) ::_exit(3);
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the applier's process ended with " << status;
  ASSERT_NE(app_->ip({"rule"}).find("proto 201"), std::string::npos);
  ASSERT_TRUE(fs::remove(settings_.state_directory / "network.journal"));
  auto undone = undo_network_settings(settings_);
  ASSERT_TRUE(undone) << undone.error();
  EXPECT_EQ(snapshot(), before);
}

// --- what the rules do to traffic ---

// `address` port 8080 as a socket address; its length.
socklen_t port_8080(int family, const std::string& address, sockaddr_storage& ss) {
  if (family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(8080);
    ::inet_pton(AF_INET, address.c_str(), &sin->sin_addr);
    return sizeof *sin;
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(8080);
  ::inet_pton(AF_INET6, address.c_str(), &sin6->sin6_addr);
  return sizeof *sin6;
}

// A listening TCP socket made inside `ns`.
UniqueFd listen_in(const Namespace& ns, int family, const std::string& address) {
  Namespace::Enter there(ns);
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  const socklen_t len = port_8080(family, address, ss);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd.get(), 16) != 0) return {};
  return fd;
}

struct Connect {
  int error = 0;          // 0: connected
  bool in_progress = false;  // neither connected nor refused within the wait
};

// A non-blocking TCP connect to port 8080, marked or not, waited for up to `limit`.
Connect connect_to(int family, const std::string& address, std::optional<std::uint32_t> mark,
                   std::chrono::milliseconds limit) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (mark) {
    EXPECT_TRUE(SocketMarker(*mark)(fd.get()));
  }
  sockaddr_storage ss{};
  const socklen_t len = port_8080(family, address, ss);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0) return {};
  if (errno != EINPROGRESS) return {errno, false};
  pollfd p{fd.get(), POLLOUT, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) == 0) return {0, true};
  int error = 0;
  socklen_t elen = sizeof error;
  ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &elen);
  return {error, false};
}

TEST_F(Applied, MarkedSocketsExcludedRangesAndLocalNetworksStayOutsideTheRestEntersTheTunnel) {
  auto far4 = listen_in(*out_, AF_INET, "203.0.113.1");
  auto excluded = listen_in(*out_, AF_INET, "192.0.2.1");
  auto neighbour = listen_in(*out_, AF_INET, "10.77.0.1");
  auto far6 = listen_in(*out_, AF_INET6, "2001:db8::1");
  ASSERT_TRUE(far4 && excluded && neighbour && far6);

  TunPacketFlow flow(std::move(device_), interface_, {});
  testing::Inbox<Packet> from_tun;
  std::function<void(PacketBatch)> pump = [&](PacketBatch b) {
    for (auto& p : b.packets) from_tun.push(std::move(p));
    flow.read_packets(pump);
  };
  flow.read_packets(pump);

  SystemSettingsApplier applier(settings_);
  ASSERT_TRUE(applier.apply(tunnel_settings(), interface_));

  // The tunnel's own sockets carry the mark and reach the peer outside, in both families.
  EXPECT_EQ(connect_to(AF_INET, "203.0.113.1", settings_.fwmark, 5s).error, 0);
  EXPECT_EQ(connect_to(AF_INET6, "2001:db8::1", settings_.fwmark, 5s).error, 0);
  // An excluded range and the local network are reached without the mark.
  EXPECT_EQ(connect_to(AF_INET, "192.0.2.1", std::nullopt, 5s).error, 0);
  EXPECT_EQ(connect_to(AF_INET, "10.77.0.1", std::nullopt, 5s).error, 0);

  // Everything else goes into the tunnel: the SYN arrives on the device.
  auto unmarked = connect_to(AF_INET, "203.0.113.1", std::nullopt, 200ms);
  EXPECT_TRUE(unmarked.in_progress);
  auto packets = from_tun.wait([](const std::vector<Packet>& v) {
    for (const auto& p : v) {
      if (p.size() >= 20 && (p[0] >> 4) == 4 && p[16] == 203 && p[17] == 0 && p[18] == 113 && p[19] == 1) return true;
    }
    return false;
  });
  bool seen = false;
  for (const auto& p : packets) seen |= p.size() >= 20 && p[16] == 203 && p[19] == 1;
  EXPECT_TRUE(seen) << packets.size() << " packets from the device";

  // IPv6 outside the local network is refused at once instead of leaving untunnelled.
  const auto start = std::chrono::steady_clock::now();
  auto v6 = connect_to(AF_INET6, "2001:db8::1", std::nullopt, 5s);
  EXPECT_TRUE(v6.error == EHOSTUNREACH || v6.error == ENETUNREACH) << v6.error;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  ASSERT_TRUE(applier.undo());
  flow.stop();
}

// Where the kernel would send an unmarked packet to `destination`.
std::string route_get(const Namespace& ns, const std::string& destination) {
  return ns.ip({"route", "get", destination});
}

// The tunnel interface goes down, or away, or down and up again at once (the kernel takes the
// routes over it away and does not bring them back) under settings in force: its watch says
// so, and until the settings are undone what the tunnel carried is refused at once instead of
// leaving through the local network in clear. The rest keeps its way.
TEST_F(Applied, ALostInterfaceIsReportedAndItsTrafficRefusedUntilTheUndo) {
  auto far4 = listen_in(*out_, AF_INET, "203.0.113.1");
  auto neighbour = listen_in(*out_, AF_INET, "10.77.0.1");
  ASSERT_TRUE(far4 && neighbour);
  // Rules and routes: what must be as before once the settings are undone, the device aside.
  auto routing = [&] {
    return app_->ip({"rule"}) + app_->ip({"-6", "rule"}) + app_->ip({"-4", "route", "show", "table", "all"}) +
           app_->ip({"-6", "route", "show", "table", "all"});
  };
  // Both in one run of ip: the interface is up again before the watch hears of it.
  const fs::path flap = dir_ / "flap.batch";
  ASSERT_TRUE(write_file_atomic(flap, "link set " + interface_.name + " down\nlink set " + interface_.name + " up\n", 0644));
  struct Case {
    const char* name;
    std::vector<std::string> loss;
    InterfaceLoss reported;
  } cases[] = {
      {"set down", {"link", "set", interface_.name, "down"}, InterfaceLoss::kDown},
      {"set down and up at once", {"-batch", flap.string()}, InterfaceLoss::kDown},
      {"removed", {"link", "del", interface_.name}, InterfaceLoss::kRemoved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = routing();
    SystemSettingsApplier applier(settings_);
    ASSERT_TRUE(applier.apply(tunnel_settings(), interface_));
    testing::Inbox<InterfaceLoss> losses;
    InterfaceWatch watch(interface_, settings_.table);
    ASSERT_TRUE(watch.start([&](InterfaceLoss loss) { losses.push(loss); }));
    EXPECT_TRUE(connect_to(AF_INET, "203.0.113.1", std::nullopt, 200ms).in_progress) << "into the tunnel while it is up";

    ASSERT_FALSE(app_->ip(c.loss).starts_with("<failed"));
    const auto reported = losses.wait_for_count(1, 30s);
    ASSERT_EQ(reported.size(), 1u) << "waited for the watch to report the interface " << c.name;
    EXPECT_EQ(reported[0], c.reported);
    // A watch that starts after the loss reports it at once, from the interface or, where it
    // came back up, from the routes it lost.
    testing::Inbox<InterfaceLoss> late;
    InterfaceWatch after(interface_, settings_.table);
    ASSERT_TRUE(after.start([&](InterfaceLoss loss) { late.push(loss); }));
    EXPECT_EQ(late.wait_for_count(1, 30s), std::vector<InterfaceLoss>{c.reported});

    for (const char* destination : {"203.0.113.1", "198.18.0.9", "8.8.8.8"}) {
      const auto refused = connect_to(AF_INET, destination, std::nullopt, 5s);
      EXPECT_TRUE(refused.error == ENETUNREACH || refused.error == EHOSTUNREACH)
          << destination << ": " << refused.error << (refused.in_progress ? " (on its way)" : "");
    }
    // The kernel's own lookup refuses it ("Network is unreachable").
    EXPECT_TRUE(route_get(*app_, "203.0.113.1").starts_with("<failed")) << route_get(*app_, "203.0.113.1");
    // The tunnel's own sockets and the local network keep their way.
    EXPECT_EQ(connect_to(AF_INET, "203.0.113.1", settings_.fwmark, 5s).error, 0);
    EXPECT_EQ(connect_to(AF_INET, "10.77.0.1", std::nullopt, 5s).error, 0);

    ASSERT_TRUE(applier.undo());
    EXPECT_EQ(routing(), before);
    EXPECT_EQ(connect_to(AF_INET, "203.0.113.1", std::nullopt, 5s).error, 0) << "outside once undone";
    if (c.reported == InterfaceLoss::kRemoved) break;  // the device is gone: nothing else to lose
  }
}

TEST_F(Applied, RoutesPushedIntoMainByTheLocalNetworkDrawNothingOutOfTheTunnel) {
  // The shapes of classless static routes a DHCP server can push, via the LAN's gateway.
  const std::vector<std::vector<std::string>> pushed = {
      {"0.0.0.0/1"}, {"128.0.0.0/1"}, {"203.0.113.0/24"}, {"198.18.7.9/32"}};
  auto push = [&](const char* verb) {
    for (const auto& r : pushed) {
      std::vector<std::string> argv = {"route", verb, r[0], "via", "10.77.0.1"};
      app_->ip(argv);
    }
  };
  const std::string before = snapshot();
  struct Case {
    const char* name;
    bool pushed_before_apply;
  } cases[] = {{"pushed before the tunnel came up", true}, {"pushed while it is up", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.pushed_before_apply) push("add");
    SystemSettingsApplier applier(settings_);
    auto r = applier.apply(tunnel_settings(), interface_);
    ASSERT_TRUE(r) << r.error().to_string();
    if (!c.pushed_before_apply) push("add");
    for (const char* destination : {"8.8.8.8", "203.0.113.1", "198.18.7.9", "200.1.2.3"}) {
      EXPECT_NE(route_get(*app_, destination).find("dev " + interface_.name), std::string::npos)
          << destination << ": " << route_get(*app_, destination);
    }
    // The local network and the excluded ranges stay outside.
    for (const char* destination : {"10.77.0.1", "192.0.2.1"}) {
      EXPECT_EQ(route_get(*app_, destination).find("dev " + interface_.name), std::string::npos)
          << destination << ": " << route_get(*app_, destination);
    }
    ASSERT_TRUE(applier.undo());
    push("del");
    EXPECT_EQ(snapshot(), before);
  }
}

// Follows what `applier` watches until `done` holds; false when it does not within 30 s.
bool follow_until(SystemSettingsApplier& applier, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> fds;
    for (int fd : applier.watched_descriptors()) fds.push_back(pollfd{fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 1000) > 0) applier.follow_changes();
  }
  return done();
}

TEST_F(Applied, ANetworkTheMachineJoinsOrLeavesWhileUpIsFollowedAndUndoStaysExact) {
  const std::string before = snapshot();
  SystemSettingsApplier applier(settings_);
  ASSERT_TRUE(applier.apply(tunnel_settings(), interface_));
  const std::string veth = "vnea" + std::to_string(::getpid());
  const std::string joined = "20002:\tfrom all to 10.88.0.0/24 lookup main proto 201";
  ASSERT_FALSE(app_->ip({"addr", "add", "10.88.0.2/24", "dev", veth}).starts_with("<failed"));
  EXPECT_TRUE(follow_until(applier, [&] { return app_->ip({"rule"}).find(joined) != std::string::npos; }))
      << "waited for the rule of the joined network 10.88.0.0/24:\n" << app_->ip({"rule"});
  EXPECT_EQ(route_get(*app_, "10.88.0.9").find("dev " + interface_.name), std::string::npos);

  ASSERT_FALSE(app_->ip({"addr", "del", "10.88.0.2/24", "dev", veth}).starts_with("<failed"));
  EXPECT_TRUE(follow_until(applier, [&] { return app_->ip({"rule"}).find(joined) == std::string::npos; }))
      << "waited for the rule of the left network 10.88.0.0/24 to go:\n" << app_->ip({"rule"});
  EXPECT_NE(route_get(*app_, "10.88.0.9").find("dev " + interface_.name), std::string::npos);

  // Joined again, then undone: the journal knows the rule.
  ASSERT_FALSE(app_->ip({"addr", "add", "10.88.0.2/24", "dev", veth}).starts_with("<failed"));
  ASSERT_TRUE(follow_until(applier, [&] { return app_->ip({"rule"}).find(joined) != std::string::npos; }));
  ASSERT_FALSE(app_->ip({"addr", "del", "10.88.0.2/24", "dev", veth}).starts_with("<failed"));
  ASSERT_TRUE(undo_network_settings(settings_));
  EXPECT_EQ(snapshot(), before);
}

// resolv.conf as a plain file (outside `ip netns exec`), deleted while the tunnel is up: while
// the applier follows it, ours is back at once; deleted when nothing follows it any more (the
// provider was killed), the clean-up finds it missing. Either way the file from before returns,
// and its backup goes only then.
TEST_F(Applied, AResolvConfDeletedWhileUpIsPutBackAndTheFileFromBeforeReturns) {
  const std::string before = snapshot();
  struct Case {
    const char* name;
    bool followed;
  } cases[] = {{"followed, then stopped", true}, {"not followed, then cleaned up", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SystemSettingsApplier applier(settings_);
    ASSERT_TRUE(applier.apply(tunnel_settings(), interface_));
    const std::string ours = read_file(settings_.resolv_conf).value_or("<missing>");
    ASSERT_NE(ours.find("nameserver 8.8.8.8\n"), std::string::npos) << ours;
    ASSERT_EQ(::unlink(settings_.resolv_conf.c_str()), 0);
    if (c.followed) {
      EXPECT_TRUE(follow_until(applier, [&] { return read_file(settings_.resolv_conf).value_or("") == ours; }))
          << "waited for our resolv.conf to be back after it was deleted";
      ASSERT_TRUE(applier.undo());
    } else {
      auto cleaned = undo_network_settings(settings_);
      ASSERT_TRUE(cleaned) << cleaned.error();
    }
    EXPECT_EQ(snapshot(), before);
  }
}

// The context switches of this process's TUN writer thread so far; nullopt without one.
std::optional<std::uint64_t> writer_switches() {
  const auto text = [](const fs::path& path) {
    auto r = read_file(path);
    return r ? *r : std::string();
  };
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    if (text(task.path() / "comm") != "tun-dev-write\n") continue;
    const std::string status = text(task.path() / "status");
    std::uint64_t total = 0;
    for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      const auto at = status.find(key);
      if (at == std::string::npos) return std::nullopt;
      total += std::stoull(status.substr(at + std::strlen(key)));
    }
    return total;
  }
  return std::nullopt;
}

// True once the writer has not switched for 200 ms (within 30 s).
bool writer_goes_to_sleep() {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  auto before = writer_switches();
  while (before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    const auto after = writer_switches();
    if (after == before) return true;
    before = after;
  }
  return false;
}

TEST_F(Applied, TheDeviceCarriesPacketsBothWays) {
  auto r = SystemSettingsApplier(settings_).apply(tunnel_settings(), interface_);
  ASSERT_TRUE(r) << r.error().to_string();
  TunPacketFlow flow(std::move(device_), interface_, TunFlowSettings{4, 65535});

  // A UDP datagram that the system sends into the tunnel, read in batches.
  testing::Inbox<PacketBatch> batches;
  flow.read_packets([&](PacketBatch b) { batches.push(std::move(b)); });
  UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  ::inet_pton(AF_INET, "8.8.8.8", &to.sin_addr);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(::sendto(udp.get(), "q", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
  // Batches come until one holds our datagram (the system may send others of its own).
  std::optional<Packet> query;
  for (int round = 0; round < 20 && !query; ++round) {
    auto got = batches.wait_for_count(static_cast<std::size_t>(round + 1));
    ASSERT_EQ(got.size(), static_cast<std::size_t>(round + 1));
    const auto& b = got.back();
    EXPECT_LE(b.packets.size(), 4u);  // the batch bound holds
    for (std::size_t i = 0; i < b.packets.size(); ++i) {
      EXPECT_EQ(b.families[i], family_of(b.packets[i]));
      if (b.families[i] == AF_INET && b.packets[i][9] == IPPROTO_UDP) query = b.packets[i];
    }
    if (!query) flow.read_packets([&](PacketBatch next) { batches.push(std::move(next)); });
  }
  ASSERT_TRUE(query);

  // Answers written to the device reach the socket: swap addresses and ports, set the
  // lengths, fix the header checksum (the UDP checksum of 0 means none).
  ASSERT_EQ(query->size(), 29u);  // no IP options, one byte of payload
  auto reply_with = [&](std::span<const std::uint8_t> payload) {
    Packet reply;
    reply.reserve(28 + payload.size());
    reply.assign(query->begin(), query->begin() + 28);
    std::swap_ranges(reply.begin() + 12, reply.begin() + 16, reply.begin() + 16);
    std::swap_ranges(reply.begin() + 20, reply.begin() + 22, reply.begin() + 22);
    reply.insert(reply.end(), payload.begin(), payload.end());
    auto put16 = [&](std::size_t at, std::size_t v) {
      reply[at] = static_cast<std::uint8_t>(v >> 8);
      reply[at + 1] = static_cast<std::uint8_t>(v);
    };
    put16(2, reply.size());
    put16(24, reply.size() - 20);
    put16(26, 0);
    put16(10, 0);
    std::uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += static_cast<std::uint32_t>(reply[i] << 8 | reply[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    put16(10, ~sum & 0xffff);
    return reply;
  };
  auto receive = [&](std::vector<std::uint8_t>& into) {
    pollfd p{udp.get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;  // waited 10 s for a datagram that was written
    into.resize(2048);
    const ssize_t n = ::recv(udp.get(), into.data(), into.size(), 0);
    into.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return n >= 0;
  };
  const std::uint8_t q[] = {'q'};
  ASSERT_TRUE(flow.write_packet(reply_with(q), AF_INET));
  std::vector<std::uint8_t> got;
  ASSERT_TRUE(receive(got)) << "the answer never came";
  EXPECT_EQ(got.size(), 1u);

  // A burst of several times what the writer queues arrives whole and in order, written in
  // batches from this thread while the writer drains the queue; every third datagram is
  // small enough to go to the device at once when nothing is queued ahead of it.
  int big = 16 << 20;
  ASSERT_EQ(::setsockopt(udp.get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big), 0);
  constexpr std::size_t kBurst = 3000;
  auto payload_size = [](std::size_t i) -> std::size_t { return i % 3 == 0 ? 64 : 1200; };
  static_assert(kBurst / 3 * 2 * 1200 > 2 * TunPacketFlow::kMaxQueuedBytes);
  static_assert(28 + 64 <= TunPacketFlow::kDirectWriteMax);
  std::vector<Packet> batch;
  std::vector<int> families;
  for (std::size_t i = 0; i < kBurst; ++i) {
    std::vector<std::uint8_t> payload(payload_size(i), static_cast<std::uint8_t>(i));
    std::memcpy(payload.data(), &i, sizeof i);
    batch.push_back(reply_with(payload));
    families.push_back(AF_INET);
    if (batch.size() == 64 || i + 1 == kBurst) {
      EXPECT_TRUE(flow.write_packets(batch, families));
      batch.clear();
      families.clear();
    }
  }
  for (std::size_t i = 0; i < kBurst; ++i) {
    ASSERT_TRUE(receive(got)) << "datagram " << i << " of the burst never came";
    ASSERT_EQ(got.size(), payload_size(i));
    std::size_t seq = 0;
    std::memcpy(&seq, got.data(), sizeof seq);
    ASSERT_EQ(seq, i) << "out of order";
  }

  // Once the writes stop, the writer stops looking at the queue and sleeps: its count of
  // context switches stays put. One that went on looking would switch every few microseconds.
  EXPECT_TRUE(writer_goes_to_sleep()) << "waited for the writer's context switches to stop once the writes stopped";

  flow.stop();  // the writer has counted what it wrote once it has ended
  EXPECT_EQ(flow.counters().packets_written, 1 + kBurst);
  EXPECT_EQ(flow.counters().writes_dropped, 0u);
  // A stopped flow still writes, straight to the device.
  ASSERT_TRUE(flow.write_packet(reply_with(q), AF_INET));
  ASSERT_TRUE(receive(got)) << "the answer written after the stop never came";
  EXPECT_EQ(flow.counters().packets_written, 2 + kBurst);
  ASSERT_TRUE(undo_network_settings(settings_));
}

}  // namespace
}  // namespace vorn::ne
