// vornvpn-tunnel installed the way the README says (scripts/install, set-uid root) and
// started by an ordinary user (uid 65534), in the test's namespaces: a host running as that
// user connects through it, the user can point it at nothing of their choosing, and once it
// runs it is out of that user's reach. The install (the sanitizer build) lies in a directory
// of root's that only the test's processes reach (private_install.h); in a mount namespace of the test's own, /var/lib is a root-made directory of the
// test (the provider makes its fixed state directory /var/lib/vornvpn in it) and the build
// tree is covered by an empty file system: what runs is the install alone, as users run it.
#include <gtest/gtest.h>
#include <signal.h>
#include <linux/capability.h>
#include <linux/ioprio.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "private_install.h"
#include "provider_world.h"
#include "vorn/base64.h"
#include "vorn/format.h"
#include "vorn/network_extension/control_connection.h"
#include "vorn/network_extension/tunnel_lock.h"
#include "vorn/tunnel_provider/secure_start.h"

namespace vorn::tunnel_provider::testing {
namespace {

namespace fs = std::filesystem;
using brimlet::netns::RunResult;

constexpr uid_t kUser = 65534;

// Whether this process's capability bounding set holds `capability`.
bool bounding_set_has(int capability) {
  const std::string status = read_file("/proc/self/status").value_or("");
  const auto at = status.find("CapBnd:\t");
  if (at == std::string::npos) return false;
  return (std::stoull(status.substr(at + 8, 16), nullptr, 16) >> capability) & 1;
}

class SetUidProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = ProviderWorld::unavailable(); !why.empty()) GTEST_SKIP() << "namespace test skipped: " << why;
    for (const char* tool : {"setpriv", "unshare", "prlimit", "readelf", "ldd", "cmake"}) {
      if (!brimlet::netns::ok({"sh", "-c", std::string("command -v ") + tool})) {
        GTEST_SKIP() << "namespace test skipped: " << tool << " is missing";
      }
    }
    oslog::configure({.syslog = false});
    world_ = std::make_unique<ProviderWorld>();
    ASSERT_EQ(world_->up(), "") << world_->diagnostics();

    const std::string id = std::to_string(::getpid());
    const fs::path tmp = fs::temp_directory_path();
    group_ = unheld_group_id();
    private_ = tmp / ("vorn-suid-private-" + id);
    install_ = private_ / "install";
    tools_ = tmp / ("vorn-suid-tools-" + id);
    var_lib_ = tmp / ("vorn-suid-var-lib-" + id);
    user_ = tmp / ("vorn-suid-user-" + id);
    root_only_ = tmp / ("vorn-suid-root-" + id);
    for (const auto& d : {tools_, var_lib_, user_, root_only_}) fs::remove_all(d);
    ASSERT_EQ(make_private_directory(private_, group_), "");
    ASSERT_EQ(::mkdir(tools_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(var_lib_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(root_only_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(user_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(user_.c_str(), kUser, kUser), 0);
    state_ = var_lib_ / "vornvpn";

    // The install, as the README says, with the test's data files.
    const fs::path install_log = world_->dir() / "install.log";
    const RunResult installed = brimlet::netns::run(
        {VORN_SOURCE_DIR "/scripts/install", "--build-dir", VORN_BUILD_DIR, "--prefix", install_.string(), "--data",
         world_->assets().string(), "--sanitized-for-tests"},
        std::chrono::seconds(300), install_log.string());
    ASSERT_EQ(installed.status, 0) << installed.out << read_file(install_log).value_or("");
    provider_ = install_ / "vornvpn-tunnel";
    // Out of reach of everyone but the test's own: the same user without the group.
    const RunResult others = brimlet::netns::run(
        {"setpriv", "--reuid", std::to_string(kUser), "--regid", std::to_string(kUser), "--clear-groups", "test", "-e",
         provider_.string()});
    ASSERT_EQ(others.status, 1) << "the installed provider is reachable without the test's group";
    // The user's host, outside the build tree that the user's processes do not see.
    host_ = tools_ / "vorn-ne-session-host";
    fs::copy_file(VORN_SESSION_HOST, host_);
  }
  void TearDown() override {
    world_.reset();
    std::error_code ec;
    for (const auto& d : {private_, tools_, var_lib_, user_, root_only_}) {
      if (!d.empty()) fs::remove_all(d, ec);
    }
  }

  // argv as uid 65534 in the provider's namespace, where /var/lib is var_lib_ and the build
  // tree is empty, with the group that reaches the install as its only other group;
  // `setpriv_options` go to setpriv besides the user's ids.
  std::vector<std::string> as_user(std::vector<std::string> argv, std::vector<std::string> setpriv_options = {}) const {
    std::vector<std::string> full = {
        "ip", "netns", "exec", world_->cli().name(), "unshare", "--mount", "--propagation", "private", "sh", "-c",
        "mount --bind \"$1\" /var/lib && mount -t tmpfs -o mode=0755 tmpfs \"$2\" && shift 2 && exec \"$@\"",
        "sh", var_lib_.string(), VORN_BUILD_DIR, "setpriv", "--reuid", std::to_string(kUser), "--regid",
        std::to_string(kUser), "--groups", std::to_string(group_)};
    full.insert(full.end(), setpriv_options.begin(), setpriv_options.end());
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }
  RunResult provider_as_user(std::vector<std::string> arguments, std::vector<std::string> setpriv_options = {}) const {
    arguments.insert(arguments.begin(), provider_.string());
    return brimlet::netns::run(as_user(arguments, setpriv_options), std::chrono::seconds(60), err_file().string());
  }
  // The user's host, started with the options given.
  Child host_as_user(const ne::TunnelOptions& options) const {
    const fs::path file = user_file("options.json", ne::options_to_json(options).dump());
    return Child(as_user({host_.string(), provider_.string(), user_.string(), file.string()}), host_err().string());
  }
  fs::path err_file() const { return world_->dir() / "user.err"; }
  fs::path host_err() const { return world_->dir() / "host.err"; }
  std::string errors() const { return read_file(err_file()).value_or(""); }
  std::string host_log(std::size_t lines = 80) const { return brimlet::netns::tail_of(host_err().string(), lines); }
  // The provider's pid as its host logged it.
  std::optional<pid_t> provider_pid() const {
    static const std::regex started("tunnel provider started, pid ([0-9]+)");
    std::smatch m;
    const std::string log = read_file(host_err()).value_or("");
    if (!std::regex_search(log, m, started)) return std::nullopt;
    return static_cast<pid_t>(std::stol(m[1]));
  }

  fs::path user_file(const std::string& name, const std::string& text) const {
    const fs::path p = user_ / name;
    EXPECT_TRUE(write_file_atomic(p, text, 0600));
    EXPECT_EQ(::chown(p.c_str(), kUser, kUser), 0);
    return p;
  }

  std::unique_ptr<ProviderWorld> world_;
  gid_t group_ = 0;
  fs::path private_, install_, tools_, var_lib_, state_, user_, root_only_, provider_, host_;
};

// What the set-uid program loads: no search path of its own, and only the system's libraries.
TEST_F(SetUidProvider, TheInstalledProviderLoadsOnlySystemLibrariesAndEverythingIsRoots) {
  const RunResult dynamic = brimlet::netns::run({"readelf", "-d", provider_.string()});
  ASSERT_EQ(dynamic.status, 0);
  EXPECT_EQ(dynamic.out.find("(RUNPATH)"), std::string::npos) << dynamic.out;
  EXPECT_EQ(dynamic.out.find("(RPATH)"), std::string::npos) << dynamic.out;
  EXPECT_EQ(dynamic.out.find("vorn"), std::string::npos) << "a library of ours is needed:\n" << dynamic.out;
  const RunResult loaded = brimlet::netns::run({"ldd", provider_.string()});
  ASSERT_EQ(loaded.status, 0) << loaded.out;
  std::istringstream lines(loaded.out);
  std::size_t libraries = 0;
  for (std::string line; std::getline(lines, line);) {
    const auto arrow = line.find("=> ");
    if (arrow == std::string::npos) continue;
    const std::string path = line.substr(arrow + 3, line.find(" (") - arrow - 3);
    EXPECT_TRUE(path.starts_with("/lib/") || path.starts_with("/usr/lib/") || path.starts_with("/lib64/")) << line;
    ++libraries;
  }
  EXPECT_GT(libraries, 0u) << loaded.out;

  struct Installed {
    const char* name;
    mode_t mode;
  } files[] = {{"vornvpn-tunnel", 04755}, {"vornvpn", 0755}, {"libvornvpn_app.so", 0644},
               {"geo.mmdb", 0644},        {"site_cn_binary.dat", 0644}};
  for (const auto& f : files) {
    struct stat st {};
    ASSERT_EQ(::stat((install_ / f.name).c_str(), &st), 0) << f.name;
    EXPECT_EQ(st.st_mode & 07777, f.mode) << f.name;
    EXPECT_EQ(st.st_uid, 0u) << f.name;
    EXPECT_EQ(st.st_gid, 0u) << f.name;
  }
  // The host finds its libraries beside itself, not in the build tree.
  const RunResult host = brimlet::netns::run(as_user({"ldd", (install_ / "vornvpn").string()}));
  EXPECT_EQ(host.out.find("not found"), std::string::npos) << host.out;
  EXPECT_NE(host.out.find((install_ / "libvorn_proto.so").string()), std::string::npos) << host.out;
}

TEST_F(SetUidProvider, AUsersHostConnectsThroughItWhichIsThenOutOfThatUsersReachAndItsFilesAreRoots) {
  const std::string before = world_->snapshot();
  Child host = host_as_user(world_->options("global"));
  auto connected = host.wait_line("status connected", std::chrono::seconds(90));
  ASSERT_TRUE(connected) << "waited for the user's host to report connected:\n" << host_log();
  EXPECT_EQ(world_->curl("http://web.test:8080/index.txt"), kPage) << world_->diagnostics();
  const auto pid = provider_pid();
  ASSERT_TRUE(pid) << host_log();

  // Root wholly: real, effective, saved and file-system ids, no groups of the user's.
  const std::string status = read_file("/proc/" + std::to_string(*pid) + "/status").value_or("");
  for (const char* line : {"\nUid:\t0\t0\t0\t0\n", "\nGid:\t0\t0\t0\t0\n"}) {
    EXPECT_NE(status.find(line), std::string::npos) << line << "\n" << status;
  }
  EXPECT_TRUE(std::regex_search(status, std::regex("\nGroups:[ \t]*\n"))) << status;
  // So the user can neither freeze nor end it, and it carries on.
  for (const char* signal : {"-STOP", "-KILL", "-TERM", "-HUP"}) {
    const std::size_t seen = errors().size();
    const RunResult sent = brimlet::netns::run(as_user({"kill", signal, std::to_string(*pid)}),
                                               std::chrono::seconds(30), err_file().string());
    EXPECT_NE(sent.status, 0) << signal;
    EXPECT_NE(errors().substr(seen).find("Operation not permitted"), std::string::npos) << signal << errors();
  }
  EXPECT_EQ(read_file("/proc/" + std::to_string(*pid) + "/status").value_or("").find("State:\tT"), std::string::npos);
  EXPECT_EQ(world_->curl("http://web.test:8080/index.txt"), kPage) << world_->diagnostics();

  // What it made is root's, group included (the user's group was 65534).
  struct stat netns {};
  ASSERT_EQ(::stat(("/run/netns/" + world_->cli().name()).c_str(), &netns), 0);
  const std::string network_lock =
      (fs::path(ne::kNetworkLockDirectory) / ("netns-" + std::to_string(netns.st_ino) + ".lock")).string();
  for (const fs::path& made : {state_, state_ / "tunnel.lock", state_ / "network.journal", state_ / "proxy.pac",
                               state_ / "resolv.conf.backup"}) {
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_uid, 0u) << made;
    EXPECT_EQ(st.st_gid, 0u) << made;
  }
  // The namespace's lock is root's alone: the user cannot even open it to hold it.
  struct stat lock {};
  ASSERT_EQ(::stat(network_lock.c_str(), &lock), 0) << network_lock;
  EXPECT_EQ(lock.st_uid, 0u);
  EXPECT_EQ(lock.st_mode & 0777, 0600u);
  const RunResult squat = brimlet::netns::run(as_user({"sh", "-c", "exec flock -n \"$1\" true 2>&1", "sh", network_lock}));
  EXPECT_NE(squat.status, 0);
  EXPECT_NE(squat.out.find("Permission denied"), std::string::npos) << squat.out;

  // Killed (by root: no one else can), it is cleaned up by its host as the user.
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  auto ended = host.wait_line("status disconnected", std::chrono::seconds(90));
  ASSERT_TRUE(ended) << "waited for the user's host to report the end:\n" << host_log();
  EXPECT_NE(ended->find("the tunnel provider exited unexpectedly"), std::string::npos) << *ended;
  EXPECT_EQ(world_->snapshot(), before) << host_log();
  EXPECT_FALSE(fs::exists(state_ / "network.journal"));
  EXPECT_EQ(read_file(host_err()).value_or("").find("tunnel clean-up failed"), std::string::npos);
}

// A user's host may name any number of DNS servers, of any length an address has: the
// resolv.conf that root writes for them names as many as the system's resolver uses, so that
// it always reads back within its bound, and the stop puts the file from before back byte for
// byte.
TEST_F(SetUidProvider, ALongDnsServerListFromAUsersHostIsTrimmedAndTheFileFromBeforeComesBack) {
  const std::string before = world_->snapshot();
  const std::string original = read_file(world_->resolv_conf_path()).value_or("<missing>");
  ne::TunnelOptions options = world_->options("global");
  ne::Strings servers = {kPublicDns};
  for (int i = 1; i < 2000; ++i) {
    servers.push_back(vorn::format("2001:db8:ffff:ffff:ffff:ffff:ffff:{:x}", i));
  }
  options["remote_dns_servers_array"] = servers;
  Child host = host_as_user(options);
  auto connected = host.wait_line("status connected", std::chrono::seconds(90));
  ASSERT_TRUE(connected) << "waited for the user's host to report connected:\n" << host_log();
  const std::string ours = read_file(world_->resolv_conf_path()).value_or("<missing>");
  EXPECT_NE(ours.find("nameserver " + std::string(kPublicDns) + "\nnameserver 2001:db8:ffff:ffff:ffff:ffff:ffff:1\n"
                      "nameserver 2001:db8:ffff:ffff:ffff:ffff:ffff:2\n"),
            std::string::npos)
      << ours;
  EXPECT_EQ(ours.find("ffff:3\n"), std::string::npos) << ours;
  EXPECT_EQ(world_->curl("http://web.test:8080/index.txt"), kPage) << world_->diagnostics();

  ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
  auto ended = host.wait_line("status disconnected", std::chrono::seconds(90));
  ASSERT_TRUE(ended) << "waited for the user's host to report the end:\n" << host_log();
  EXPECT_EQ(*ended, "status disconnected") << host_log();
  const std::string log = read_file(host_err()).value_or("");
  // Once: the settings are planned when they are prepared and again when they are applied.
  const std::string trimmed = "resolv.conf names the first 3 of the 2000 DNS servers: the system's resolver uses no more";
  const auto said = log.find(trimmed);
  EXPECT_NE(said, std::string::npos) << host_log();
  EXPECT_EQ(log.find(trimmed, said + 1), std::string::npos) << host_log();
  EXPECT_EQ(log.find("is not watched"), std::string::npos) << host_log();
  EXPECT_EQ(log.find("tunnel clean-up failed"), std::string::npos) << host_log();
  EXPECT_EQ(read_file(world_->resolv_conf_path()).value_or("<missing>"), original);
  EXPECT_FALSE(fs::exists(state_ / "resolv.conf.backup"));
  EXPECT_EQ(world_->snapshot(), before) << host_log();
}

// A user's host names DNS servers whose texts hold an address, a NUL and then more (resolver
// lines of its own, or a long tail), in the list and in the engine's comma-separated text. No
// such text is an address: root's resolv.conf names only addresses, none of the user's lines is
// in force, the watch puts back that file and no other when another program rewrites it, and
// the file from before is back byte for byte after the stop.
TEST_F(SetUidProvider, DnsServerTextsWithANulFromAUsersHostPutNothingButAddressesIntoResolvConf) {
  for (const HostileDnsText& hostile : hostile_dns_texts()) {
    SCOPED_TRACE(hostile.name);
    fs::remove(host_err());  // each run's log alone
    const std::string before = world_->snapshot();
    const std::string original = read_file(world_->resolv_conf_path()).value_or("<missing>");
    ne::TunnelOptions options = world_->options("global");
    options["remote_dns_servers_array"] = ne::Strings{hostile.text, kPublicDns};
    options["remote_dns_servers"] = hostile.text + "," + kPublicDns;
    Child host = host_as_user(options);
    auto connected = host.wait_line("status connected", std::chrono::seconds(90));
    ASSERT_TRUE(connected) << "waited for the user's host to report connected:\n" << host_log();
    const std::string ours = read_file(world_->resolv_conf_path()).value_or("<missing>");
    EXPECT_TRUE(names_only_addresses(ours));
    EXPECT_NE(ours.find("nameserver " + std::string(kPublicDns) + "\n"), std::string::npos) << ours;
    // The name is looked up as it is: no search domain of the user's is tried first.
    const std::string looked_up = world_->in_cli({"getent", "hosts", "cn-site.test"}).out;
    EXPECT_NE(looked_up.find("cn-site.test"), std::string::npos) << looked_up << world_->diagnostics();
    EXPECT_EQ(looked_up.find("evil.test"), std::string::npos) << looked_up;
    // Another program writes the file from before again: ours comes back, as it was.
    ASSERT_TRUE(rewritten_then_put_back(world_->resolv_conf_path(), original, ours))
        << "waited for the provider to put its resolv.conf back\n" << host_log();

    ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
    auto ended = host.wait_line("status disconnected", std::chrono::seconds(90));
    ASSERT_TRUE(ended) << "waited for the user's host to report the end:\n" << host_log();
    EXPECT_EQ(*ended, "status disconnected") << host_log();
    const std::string log = read_file(host_err()).value_or("");
    EXPECT_NE(log.find("ignoring invalid remote_dns_servers_array: [\""), std::string::npos) << host_log();
    EXPECT_NE(log.find("ignoring invalid remote_dns_servers: [\""), std::string::npos) << host_log();
    EXPECT_EQ(log.find("\nsearch evil.test"), std::string::npos) << host_log();  // one log line stays one
    EXPECT_EQ(read_file(world_->resolv_conf_path()).value_or("<missing>"), original);
    EXPECT_FALSE(fs::exists(state_ / "resolv.conf.backup"));
    EXPECT_EQ(world_->snapshot(), before) << host_log();
  }
}

// The engine listens as root: a user's host may not have it take a port of the system's.
TEST_F(SetUidProvider, AProxyPortBelow1024FromAUsersHostIsRefusedAndNothingChanges) {
  const std::string before = world_->snapshot();
  ne::TunnelOptions options = world_->options("global");
  options["http_proxy_port"] = std::int64_t{80};
  Child host = host_as_user(options);
  auto ended = host.wait_line("status disconnected", std::chrono::seconds(90));
  ASSERT_TRUE(ended) << "waited for the user's host to report the end:\n" << host_log();
  EXPECT_EQ(*ended, "status disconnected error http_proxy_port 80 refused: ports below 1024 are the system's; choose "
                    "one from 1024 to 65535 (com.dorvex.vpn1.Tunnel -5)");
  EXPECT_EQ(world_->snapshot(), before) << host_log();
}

// The namespace's resolv.conf is what `ip netns exec` mounts on the user's /etc/resolv.conf: a
// link to an endless device or a FIFO nobody writes there would have root read without end or
// wait where the user cannot stop it. The start reads neither and fails at once with the reason.
TEST_F(SetUidProvider, AResolvConfThatIsNoRegularFileFailsTheStartAtOnceWithTheReason) {
  const std::string before = world_->network_snapshot();
  const fs::path file = world_->resolv_conf_path();
  const std::string original = read_file(file).value_or("<missing>");
  for (const auto& c : no_regular_resolv_confs()) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    c.make(file);
    Child host = host_as_user(world_->options("global"));
    auto ended = host.wait_line("status disconnected", std::chrono::seconds(90));
    ASSERT_TRUE(ended) << "waited for the user's host to report the end:\n" << host_log();
    EXPECT_EQ(*ended, "status disconnected error " + c.error + " (NETunnelProviderErrorDomain 3)");
    EXPECT_EQ(world_->network_snapshot(), before) << host_log();
    EXPECT_FALSE(fs::exists(state_ / "resolv.conf.backup"));
  }
  fs::remove(file);
  ASSERT_TRUE(write_file_atomic(file, original, 0644));
}

// A clean-up that a dead provider calls for, with the limits its caller set: each limit is
// reset, so the clean-up goes the whole way (no 10-byte resolv.conf); where the reset cannot be
// made, it changes nothing and says so.
TEST_F(SetUidProvider, LimitsTheCallerSetAreResetOrTheCleanupRefusesBeforeAnyChange) {
  const std::string before = world_->snapshot();
  // A provider (root's) that dies connected leaves its settings and journal behind.
  const fs::path options = world_->dir() / "root-options.json";
  ASSERT_TRUE(write_file_atomic(options, ne::options_to_json(world_->options("global")).dump(), 0600));
  const fs::path log = world_->dir() / "root-provider.log";
  Child provider({"ip", "netns", "exec", world_->cli().name(), provider_.string(), "--state-dir", state_.string(),
                  "--api-resolver", kLocalDns, "--options", options.string()},
                 log.string());
  bool ready = false;
  for (int i = 0; i < 1200 && !ready; ++i) {
    ready = read_file(log).value_or("").find("tunnel settings applied, tunnel ready") != std::string::npos;
    if (!ready) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(ready) << "waited for \"tunnel ready\" in the provider's log:\n" << read_file(log).value_or("");
  ASSERT_EQ(::kill(provider.pid(), SIGKILL), 0);
  provider.stop();
  const std::string left = world_->snapshot();
  ASSERT_NE(left, before);

  // Its standard error into the pipe we read: with the file size limit left at 10 bytes, a
  // write to a longer file would end it with SIGXFSZ before it could say why it refused.
  auto cleanup = [&](std::vector<std::string> limits, std::vector<std::string> setpriv_options) {
    std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" 2>&1", "sh", "prlimit"};
    argv.insert(argv.end(), limits.begin(), limits.end());
    argv.insert(argv.end(), {provider_.string(), "--cleanup"});
    return brimlet::netns::run(as_user(argv, std::move(setpriv_options)), std::chrono::seconds(60));
  };
  struct Case {
    const char* limit;
    const char* name;
  } cases[] = {{"--fsize=10", "file size"}, {"--nofile=10:10", "open files"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    // Without CAP_SYS_RESOURCE in the bounding set the limit cannot be raised again.
    const RunResult refused = cleanup({c.limit}, {"--bounding-set=-sys_resource"});
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_NE(refused.out.find(std::string("vornvpn-tunnel cannot start: the limit on ") + c.name +
                               " cannot be reset (Operation not permitted); nothing was changed"),
              std::string::npos)
        << refused.out;
    EXPECT_EQ(world_->snapshot(), left);
  }
  // Soft limits are raised again; so are hard ones where root may (CAP_SYS_RESOURCE, which
  // some containers' root lacks: there the hard ones refuse as above).
  std::vector<std::string> lowered = {"--fsize=10:", "--nofile=10:"};
  if (bounding_set_has(CAP_SYS_RESOURCE)) lowered = {"--fsize=10", "--nofile=10:10"};
  const RunResult cleaned = cleanup(lowered, {});
  EXPECT_EQ(cleaned.status, 0) << cleaned.out;
  EXPECT_EQ(world_->snapshot(), before) << cleaned.out;
}

TEST_F(SetUidProvider, AUserCanChooseNothingItReadsOrChangesAndACraftedJournalTouchesOnlyItsOwn) {
  const fs::path victim = root_only_ / "secret";
  const fs::path made = root_only_ / "made-by-a-user";
  ASSERT_TRUE(write_file_atomic(victim, "root's own\n", 0600));
  const std::string network_before = world_->network_snapshot();

  // What the user would have root read: a state directory with a backup and a journal that
  // name root's files, an options file, a directory of data files.
  ASSERT_EQ(::mkdir((user_ / "state").c_str(), 0700), 0);
  ASSERT_EQ(::chown((user_ / "state").c_str(), kUser, kUser), 0);
  const nlohmann::json backup = {{"path", made.string()},
                                 {"kind", "file"},
                                 {"data", base64_encode("chosen by the user\n")},
                                 {"mode", 04755},
                                 {"uid", 0},
                                 {"gid", 0}};
  user_file("state/resolv.conf.backup", backup.dump());
  user_file("state/network.journal", nlohmann::json{{"op", "file"}, {"path", victim.string()}}.dump() + "\n");
  const fs::path options = user_file("options.json", ne::options_to_json(world_->options("global")).dump());
  const std::string socket = (user_ / "control.sock").string();
  const std::string own = std::to_string(kUser);
  struct Case {
    std::vector<std::string> arguments;
    int exit;
    std::string said;  // on standard error, or on standard output for the usage
  } cases[] = {
      {{"--options", options.string()}, 2, "--options is refused: only root may use it"},
      {{"--cleanup", "--state-dir", (user_ / "state").string()}, 2, "--state-dir is refused: only root may use it"},
      {{"--state-dir", (user_ / "state").string(), "--control-socket", socket, "--owner-uid", own}, 2,
       "--state-dir is refused"},
      {{"--asset-dir", user_.string(), "--control-socket", socket, "--owner-uid", own}, 2, "--asset-dir is refused"},
      {{"--api-resolver", kLocalDns, "--control-socket", socket, "--owner-uid", own}, 2, "--api-resolver is refused"},
      {{"--control-socket", socket, "--owner-uid", "0"}, 2, "--owner-uid is refused"},
      {{"--help"}, 0, "usage: vornvpn-tunnel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const std::size_t seen = errors().size();
    const RunResult r = provider_as_user(c.arguments);
    EXPECT_EQ(r.status, c.exit);
    EXPECT_NE((r.out + errors().substr(seen)).find(c.said), std::string::npos) << r.out << errors().substr(seen);
  }
  EXPECT_EQ(read_file(victim).value_or("<missing>"), "root's own\n");
  EXPECT_FALSE(fs::exists(made));
  EXPECT_EQ(world_->network_snapshot(), network_before);

  // Were the fixed state directory ever to hold records that name what is not ours, the
  // user's clean-up takes back none of it: root's files, the main table's default route, the
  // main rule, the outside veth's address.
  const std::string ifindex = world_->cli().exec({"cat", "/sys/class/net/" + world_->veth() + "/ifindex"});
  const std::vector<nlohmann::json> journal = {
      {{"op", "file"}, {"path", victim.string()}},
      {{"op", "resolv_conf"}, {"path", made.string()}, {"backup", (root_only_ / "other.backup").string()}},
      {{"op", "route"}, {"family", 4}, {"table", 254}, {"destination", "0.0.0.0"}, {"prefix", 0},
       {"type", "unicast"}, {"protocol", 3}},
      {{"op", "rule"}, {"family", 4}, {"priority", 32766}, {"table", 254}, {"protocol", 2}},
      {{"op", "address"}, {"ifindex", std::stoi(ifindex)}, {"ifname", world_->veth()}, {"address", kCliAddress},
       {"prefix", 24}, {"protocol", 201}},
  };
  std::string lines;
  for (const auto& record : journal) lines += record.dump() + "\n";
  ASSERT_EQ(::mkdir(state_.c_str(), 0755), 0);
  ASSERT_TRUE(write_file_atomic(state_ / "network.journal", lines, 0600));
  ASSERT_TRUE(write_file_atomic(state_ / "resolv.conf.backup", backup.dump(), 0600));
  const std::string resolv_before = read_file(world_->resolv_conf_path()).value_or("<missing>");
  const std::size_t seen = errors().size();
  const RunResult cleanup = provider_as_user({"--cleanup"});
  const std::string said = errors().substr(seen);
  EXPECT_EQ(cleanup.status, 0) << said;
  EXPECT_EQ(read_file(victim).value_or("<missing>"), "root's own\n");
  EXPECT_FALSE(fs::exists(made));
  EXPECT_FALSE(fs::exists(root_only_ / "other.backup"));
  EXPECT_EQ(world_->network_snapshot(), network_before);
  for (const char* why : {"names a file other than ours", "names another resolver file or backup",
                          "is not marked as ours", "names an interface other than ours"}) {
    EXPECT_NE(said.find(std::string("ignoring a journal record that ") + why), std::string::npos) << why << "\n" << said;
  }
  // A backup's bytes only ever go to the fixed resolv.conf, and only over a file of ours: the
  // namespace's own file is not, so it stays as it was.
  EXPECT_EQ(read_file(world_->resolv_conf_path()).value_or("<missing>"), resolv_before);
  EXPECT_FALSE(fs::exists(state_ / "resolv.conf.backup"));
  EXPECT_FALSE(fs::exists(state_ / "network.journal"));
}

// A listening Unix socket at `path` whose peers see `uid` and `gid` (SO_PEERCRED gives them
// the ids of its listen()): made with those effective ids on this thread alone, through the
// system calls rather than the C library, whose wrappers change the ids of every thread.
UniqueFd listen_as(const fs::path& path, uid_t uid, gid_t gid) {
  constexpr long kKeep = -1;
  if (::syscall(SYS_setresgid, kKeep, static_cast<long>(gid), kKeep) != 0) return {};
  if (::syscall(SYS_setresuid, kKeep, static_cast<long>(uid), kKeep) != 0) {
    (void)::syscall(SYS_setresgid, kKeep, 0L, kKeep);
    return {};
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const bool listening = fd && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                         ::listen(fd.get(), 4) == 0;
  (void)::syscall(SYS_setresuid, kKeep, 0L, kKeep);
  (void)::syscall(SYS_setresgid, kKeep, 0L, kKeep);
  if (!listening) fd.reset();
  return fd;
}

// The exit status of our child `pid`, waited for at most `limit`; none when it did not end.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (int status = 0; std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
  }
  return std::nullopt;
}

// Whether the process `pid` (not ours) has ended within `limit`: gone, or a zombie.
bool ended_within(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.compare(close, 4, ") Z ") == 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The "0::" line of a process's /proc/PID/cgroup: its cgroup v2.
std::string cgroup_of(pid_t pid) {
  std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/cgroup").value_or(""));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("0::")) return line;
  }
  return "<none>";
}

// What a caller may choose of how a thread is run, as /proc and ioprio_get show it.
struct Scheduling {
  int policy = -1;
  int nice = -100;
  std::string cpus;
  int io_class = -1;
  friend bool operator==(const Scheduling&, const Scheduling&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Scheduling& s) {
    return out << "policy " << s.policy << ", nice " << s.nice << ", CPUs " << s.cpus << ", I/O class " << s.io_class;
  }
};

Scheduling scheduling_of(pid_t pid, pid_t tid) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
  Scheduling s;
  // The fields after the command's closing parenthesis, from the state (field 3) on.
  const std::string stat = read_file(task + "/stat").value_or("");
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
  if (f.size() > 38) {
    s.nice = std::stoi(f[19 - 3]);
    s.policy = std::stoi(f[41 - 3]);
  }
  static const std::regex cpus("\nCpus_allowed_list:\t([^\n]*)\n");
  std::smatch m;
  const std::string status = read_file(task + "/status").value_or("");
  if (std::regex_search(status, m, cpus)) s.cpus = m[1];
  const long io = ::syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, tid);
  if (io >= 0) s.io_class = static_cast<int>(IOPRIO_PRIO_CLASS(io));
  return s;
}

std::string oom_score_adj_of(pid_t pid) {
  return read_file("/proc/" + std::to_string(pid) + "/oom_score_adj").value_or("<missing>");
}

// The user's process runs in a cgroup of its own (delegated, as a systemd user scope is):
// once root, the provider is in the root cgroup instead, so the user's freeze and kill of that
// cgroup stop the user's host alone, and the provider undoes its settings as for any host that
// went away.
TEST_F(SetUidProvider, ACgroupItsCallerMayWriteIsLeftSoFreezingOrKillingItReachesOnlyTheCaller) {
  const auto place = cgroup_place(read_file("/proc/self/cgroup").value_or(""),
                                  read_file("/proc/self/mountinfo").value_or(""));
  if (!place) GTEST_SKIP() << "no read-write cgroup v2 hierarchy is mounted here";
  const std::string name = "vorn-setuid-test-" + std::to_string(::getpid());
  const fs::path cgroup = place->top / name;
  if (::mkdir(cgroup.c_str(), 0755) != 0) {
    GTEST_SKIP() << "cannot make a cgroup in " << place->top << " (" << std::strerror(errno) << ")";
  }
  // Removed last, once what ran in it has ended.
  struct Removed {
    fs::path cgroup;
    ~Removed() {
      for (int i = 0; i < 1500 && ::rmdir(cgroup.c_str()) != 0 && errno == EBUSY; ++i) std::this_thread::sleep_for(20ms);
    }
  } removed{cgroup};
  // The user's own, as a cgroup that the user's service manager made.
  ASSERT_EQ(::chown(cgroup.c_str(), kUser, kUser), 0);
  for (const auto& entry : fs::directory_iterator(cgroup)) {
    ASSERT_EQ(::chown(entry.path().c_str(), kUser, kUser), 0) << entry.path();
  }
  const std::string before = world_->snapshot();

  // `ip netns exec` mounts a /sys of its own, without cgroups: in the namespace's mount
  // namespace the hierarchy is mounted where the provider looks for it, and the user's host
  // is started in the user's cgroup.
  const fs::path options = user_file("options.json", ne::options_to_json(world_->options("global")).dump());
  std::vector<std::string> command = as_user({host_.string(), provider_.string(), user_.string(), options.string()});
  ASSERT_GE(command.size(), 4u);
  ASSERT_EQ(std::vector<std::string>(command.begin(), command.begin() + 3), (std::vector<std::string>{"ip", "netns", "exec"}));
  command.insert(command.begin() + 4,
                 {"sh", "-c", "mount -t cgroup2 cgroup2 /sys/fs/cgroup && echo $$ > \"/sys/fs/cgroup/$0/cgroup.procs\" && exec \"$@\"",
                  name});
  Child host(command, host_err().string());
  auto connected = host.wait_line("status connected", std::chrono::seconds(90));
  ASSERT_TRUE(connected) << "waited for the user's host to report connected:\n" << host_log();
  const auto pid = provider_pid();
  ASSERT_TRUE(pid) << host_log();
  EXPECT_EQ(cgroup_of(host.pid()), "0::/" + name);
  EXPECT_EQ(cgroup_of(*pid), "0::/");

  // What the user may do to the cgroup: freeze it (the tunnel carries on), then kill all in it.
  auto user_writes = [&](const char* file, const char* value) {
    return brimlet::netns::run({"setpriv", "--reuid", std::to_string(kUser), "--regid", std::to_string(kUser),
                                "--clear-groups", "sh", "-c", "echo \"$1\" > \"$0\"", (cgroup / file).string(), value},
                               std::chrono::seconds(30), err_file().string());
  };
  auto events_say = [&](const std::string& line) {
    for (int i = 0; i < 1500; ++i) {
      if (read_file(cgroup / "cgroup.events").value_or("").find(line + "\n") != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  ASSERT_EQ(user_writes("cgroup.freeze", "1").status, 0) << errors();
  ASSERT_TRUE(events_say("frozen 1")) << "waited for the user's cgroup to be frozen";
  EXPECT_EQ(world_->curl("http://web.test:8080/index.txt"), kPage) << world_->diagnostics();
  EXPECT_EQ(read_file("/proc/" + std::to_string(*pid) + "/status").value_or("").find("State:\tT"), std::string::npos);
  ASSERT_EQ(user_writes("cgroup.freeze", "0").status, 0) << errors();
  if (!fs::exists(cgroup / "cgroup.kill")) return;  // before Linux 5.14
  ASSERT_EQ(user_writes("cgroup.kill", "1").status, 0) << errors();
  ASSERT_TRUE(events_say("populated 0")) << "waited for the user's cgroup to be emptied";
  EXPECT_TRUE(ended_within(*pid, std::chrono::seconds(90))) << "waited for the provider to end:\n" << host_log();
  EXPECT_EQ(world_->snapshot(), before) << host_log();
  EXPECT_FALSE(fs::exists(state_ / "network.journal"));
}

// What the caller chose of how its processes run (the kernel's first victim when memory runs
// out, idle scheduling at nice 19 on one CPU, idle I/O) is reset in every thread of the
// provider, while the caller's own host keeps it.
TEST_F(SetUidProvider, TheSchedulingItsCallerChoseIsResetOnceItIsRoot) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  int first = 0;
  while (!CPU_ISSET(first, &mine)) ++first;
  // Every CPU, as far as this cpuset goes.
  const RunResult every =
      brimlet::netns::run({"taskset", "-c", "0-" + std::to_string(::get_nprocs_conf() - 1), "sh", "-c",
                           "sed -n 's/^Cpus_allowed_list:\t//p' /proc/self/status"});
  ASSERT_EQ(every.status, 0);
  const std::string all_cpus = every.out.substr(0, every.out.find('\n'));

  const fs::path options = user_file("options.json", ne::options_to_json(world_->options("global")).dump());
  Child host(as_user({"sh", "-c",
                      "echo 1000 > /proc/self/oom_score_adj && exec chrt --idle 0 nice -n 19 taskset -c \"$0\" "
                      "ionice -c 3 \"$@\"",
                      std::to_string(first), host_.string(), provider_.string(), user_.string(), options.string()}),
             host_err().string());
  auto connected = host.wait_line("status connected", std::chrono::seconds(90));
  ASSERT_TRUE(connected) << "waited for the user's host to report connected:\n" << host_log();
  const auto pid = provider_pid();
  ASSERT_TRUE(pid) << host_log();

  EXPECT_EQ(oom_score_adj_of(host.pid()), "1000\n");
  EXPECT_EQ(scheduling_of(host.pid(), host.pid()), (Scheduling{SCHED_IDLE, 19, std::to_string(first), IOPRIO_CLASS_IDLE}));
  EXPECT_EQ(oom_score_adj_of(*pid), "0\n");
  std::size_t threads = 0;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(*pid) + "/task")) {
    const pid_t tid = std::stoi(task.path().filename().string());
    EXPECT_EQ(scheduling_of(*pid, tid), (Scheduling{SCHED_OTHER, 0, all_cpus, IOPRIO_CLASS_NONE})) << "thread " << tid;
    ++threads;
  }
  EXPECT_GT(threads, 1u);
}

// A caller's timer slack (30 s here) would put off every timed wait of the provider's by as
// much, its stop's among them. Once root, the provider has the kernel's own slack (50 µs; the
// threads it starts take it from there), while the caller's host keeps what it chose; and the
// user's stop undoes everything.
TEST_F(SetUidProvider, TheTimerSlackItsCallerChoseIsResetOnceItIsRoot) {
  const std::string before = world_->snapshot();
  const fs::path options = user_file("options.json", ne::options_to_json(world_->options("global")).dump());
  Child host(as_user({"sh", "-c", "echo 30000000000 > /proc/self/timerslack_ns && exec \"$@\"", "sh", host_.string(),
                      provider_.string(), user_.string(), options.string()}),
             host_err().string());
  auto connected = host.wait_line("status connected", std::chrono::seconds(90));
  ASSERT_TRUE(connected) << "waited for the user's host to report connected:\n" << host_log();
  const auto pid = provider_pid();
  ASSERT_TRUE(pid) << host_log();
  auto slack_of = [](pid_t p) { return read_file("/proc/" + std::to_string(p) + "/timerslack_ns").value_or("<missing>"); };
  EXPECT_EQ(slack_of(host.pid()), "30000000000\n");
  EXPECT_EQ(slack_of(*pid), "50000\n");

  ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
  auto ended = host.wait_line("status disconnected", std::chrono::seconds(90));
  ASSERT_TRUE(ended) << "waited for the user's host to report the end:\n" << host_log();
  EXPECT_TRUE(ended_within(*pid, std::chrono::seconds(90))) << "waited for the provider to end:\n" << host_log();
  EXPECT_EQ(world_->snapshot(), before) << host_log();
}

// The host's socket is the user's to name, so the provider reaches it with the user's rights
// alone: behind a directory that is root's it finds nothing, and tells no more than the user
// could learn (whether a socket is there, and whose).
TEST_F(SetUidProvider, AControlSocketBehindARootOnlyDirectoryIsOutOfTheCallersReach) {
  const fs::path socket = root_only_ / "control.sock";
  UniqueFd roots = listen_as(socket, 0, 0);
  ASSERT_TRUE(roots);
  for (const fs::path& path : {socket, root_only_ / "nothing-here.sock"}) {
    SCOPED_TRACE(path.string());
    const std::size_t seen = errors().size();
    const RunResult r = provider_as_user({"--control-socket", path.string(), "--owner-uid", std::to_string(kUser)});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(errors().substr(seen).find("no control connection: connect " + path.string() + ": Permission denied"),
              std::string::npos)
        << errors().substr(seen);
  }
  pollfd waiting{roots.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "root's socket was reached";
  EXPECT_FALSE(fs::exists(state_));
}

// A standard error that the user fills and never reads holds up neither the tunnel nor its
// undo (the provider's log goes there from a thread of its own, which drops what does not
// fit), and a clean-up whose standard error nobody reads any more runs to its end.
TEST_F(SetUidProvider, AStandardErrorThatTakesNothingHoldsUpNeitherTheTunnelNorItsUndo) {
  const std::string before = world_->snapshot();
  auto user_fifo = [&](const std::string& name) {
    const fs::path p = user_ / name;
    EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
    EXPECT_EQ(::chown(p.c_str(), kUser, kUser), 0);
    return p;
  };
  // Filled to the brim, and held open for reading that never comes.
  const fs::path full = user_fifo("full");
  UniqueFd unread(::open(full.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(unread);
  const std::string block(4096, 'x');
  while (::write(unread.get(), block.data(), block.size()) > 0) {
  }
  while (::write(unread.get(), "x", 1) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);

  // The user's host: its socket made with the user's ids; the provider, started by the user
  // on it, writes its standard error into that pipe.
  const fs::path socket = user_ / "control.sock";
  UniqueFd listening = listen_as(socket, kUser, kUser);
  ASSERT_TRUE(listening);
  ne::testing::Inbox<ne::TunnelStatus> statuses;
  auto start_tunnel = [&](Child& provider) -> std::unique_ptr<ne::ControlConnection> {
    statuses.clear();
    provider = Child(as_user({"sh", "-c", "exec \"$@\" 2>\"$0\"", full.string(), provider_.string(), "--control-socket",
                              socket.string(), "--owner-uid", std::to_string(kUser)}),
                     err_file().string());
    pollfd p{listening.get(), POLLIN, 0};
    if (::poll(&p, 1, 90'000) != 1) return nullptr;
    auto control = std::make_unique<ne::ControlConnection>(
        UniqueFd(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC)), ne::ControlSettings{},
        ne::ControlConnection::Handlers{[&](ne::ControlMessage m) {
                                          if (auto* s = std::get_if<ne::control::Status>(&m)) statuses.push(s->status);
                                        },
                                        {}});
    if (!control->send(ne::control::Start{world_->options("global")})) return nullptr;
    const auto seen = statuses.wait(
        [](const auto& v) {
          return std::find(v.begin(), v.end(), ne::TunnelStatus::kConnected) != v.end() ||
                 std::find(v.begin(), v.end(), ne::TunnelStatus::kDisconnected) != v.end();
        },
        std::chrono::seconds(90));
    if (std::find(seen.begin(), seen.end(), ne::TunnelStatus::kConnected) == seen.end()) return nullptr;
    return control;
  };

  Child provider;
  auto control = start_tunnel(provider);
  ASSERT_TRUE(control) << "waited for the provider to connect and report connected:\n" << errors();
  EXPECT_EQ(world_->curl("http://web.test:8080/index.txt"), kPage) << world_->diagnostics();
  // The host goes away: the provider undoes its settings and ends.
  control.reset();
  const auto ended = wait_for_exit(provider.pid(), std::chrono::seconds(90));
  ASSERT_TRUE(ended) << "waited for the provider to end once its host was gone";
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << *ended;
  EXPECT_EQ(world_->snapshot(), before);
  EXPECT_FALSE(fs::exists(state_ / "network.journal"));

  // Once more, killed (by root) this time: its settings stay for a clean-up, which the user
  // runs with a standard error whose reading end is closed before it starts.
  control = start_tunnel(provider);
  ASSERT_TRUE(control) << "waited for the provider to connect and report connected:\n" << errors();
  ASSERT_EQ(::kill(provider.pid(), SIGKILL), 0);
  ASSERT_TRUE(wait_for_exit(provider.pid(), std::chrono::seconds(30)));
  control.reset();
  ASSERT_NE(world_->snapshot(), before);
  const fs::path closed = user_fifo("closed");
  const RunResult cleaned = brimlet::netns::run(
      as_user({"sh", "-c", "exec 3<>\"$0\" 4>\"$0\" 3<&-; exec \"$@\" 2>&4 4>&-", closed.string(), provider_.string(),
               "--cleanup"}),
      std::chrono::seconds(60), err_file().string());
  EXPECT_EQ(cleaned.status, 0) << errors();
  EXPECT_EQ(world_->snapshot(), before);
  EXPECT_FALSE(fs::exists(state_ / "network.journal"));
}

// A start larger than the control channel takes (20,000 long IPv6 DNS servers): the user's
// host refuses to send it and launches nothing; sent all the same by a client of the user's
// own, the provider reads no more of it than its length, says why in its final status, ends
// with 1 and has changed nothing.
TEST_F(SetUidProvider, AStartOverTheControlChannelsLimitIsRefusedByTheHostAndAnsweredUnreadByTheProvider) {
  const std::string before = world_->snapshot();
  ne::TunnelOptions options = world_->options("global");
  ne::Strings servers;
  std::string joined;
  for (int i = 0; i < 20000; ++i) {
    servers.push_back(vorn::format("2001:db8:ffff:ffff:ffff:ffff:ffff:{:x}", i));
    joined += (i == 0 ? "" : ",") + servers.back();
  }
  // As the host's manager makes them: the list, and the same joined as one text.
  options["remote_dns_servers_array"] = servers;
  options["remote_dns_servers"] = joined;
  const auto frame = ne::encode_frame(ne::control::Start{options}, SIZE_MAX);
  ASSERT_TRUE(frame);
  const std::size_t body = frame->size() - 4;
  ASSERT_GT(body, ne::kDefaultMaxFrame);
  const ne::ProviderError too_large = ne::control_message_too_large(body, ne::kDefaultMaxFrame);

  Child host = host_as_user(options);
  const auto refused = host.wait_line("status disconnected", std::chrono::seconds(90));
  ASSERT_TRUE(refused) << "waited for the user's host to refuse the start:\n" << host_log();
  EXPECT_EQ(*refused, "status disconnected error " + too_large.to_string());
  EXPECT_FALSE(provider_pid()) << host_log();

  const fs::path socket = user_ / "control.sock";
  UniqueFd listening = listen_as(socket, kUser, kUser);
  ASSERT_TRUE(listening);
  Child provider(as_user({provider_.string(), "--control-socket", socket.string(), "--owner-uid", std::to_string(kUser)}),
                 err_file().string());
  pollfd waiting{listening.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&waiting, 1, 90'000), 1) << "waited for the provider to connect:\n" << errors();
  UniqueFd client(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(client);
  const timeval answer_limit{90, 0};
  ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &answer_limit, sizeof answer_limit), 0);
  // The whole frame, on a thread of its own: it gets as far as the provider lets it.
  std::size_t written = 0;
  std::thread writer([&] {
    for (std::string_view rest = *frame; !rest.empty();) {
      const ssize_t n = ::send(client.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  });
  // What it answers, to the end of the stream.
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(client.get(), buf, sizeof buf, 0)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;  // reset once the rest is read, or the limit
    answer.append(buf, static_cast<std::size_t>(n));
  }
  const auto ended = wait_for_exit(provider.pid(), std::chrono::seconds(90));
  ::shutdown(client.get(), SHUT_RDWR);
  writer.join();
  ASSERT_TRUE(ended) << "waited for the provider to end after its answer:\n" << errors();
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 1) << *ended << "\n" << errors();
  EXPECT_LT(written, frame->size()) << "the provider read the frame's body";

  ne::FrameReader reader;
  reader.push(answer);
  std::vector<ne::ControlMessage> told;
  for (auto next = reader.next(); next && *next; next = reader.next()) told.push_back(std::move(**next));
  EXPECT_EQ(told, (std::vector<ne::ControlMessage>{ne::control::Status{ne::TunnelStatus::kDisconnected, too_large}}))
      << errors();
  EXPECT_NE(errors().find("control connection unreadable: control frame too large: " + std::to_string(body) +
                          " bytes announced"),
            std::string::npos)
      << errors();
  EXPECT_EQ(world_->snapshot(), before) << errors();
  EXPECT_FALSE(fs::exists(state_ / "network.journal"));
}

}  // namespace
}  // namespace vorn::tunnel_provider::testing
