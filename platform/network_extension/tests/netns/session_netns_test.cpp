// The host's session with a provider that applies real settings, run the way a test gives the
// unchanged program a namespace of its own: `ip netns exec`, which also mounts the
// namespace's resolv.conf over /etc/resolv.conf (so it has to be rewritten in place).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "vorn/file_io.h"
#include "vorn/network_extension/testing/inbox.h"
#include "vorn/network_extension/testing/netns.h"
#include "vorn/network_extension/testing/provider_record.h"
#include "vorn/network_extension/testing/session_host.h"
#include "vorn/network_extension/tunnel_session.h"
#include "vorn/testing/bounded_wait.h"

namespace vorn::ne {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Inbox;
using testing::Namespace;
using S = TunnelStatus;

const std::string kResolvConf = "# the namespace's own\nnameserver 10.77.0.1\n";

class SessionInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Namespace::unavailable(); !why.empty()) GTEST_SKIP() << "namespace test skipped: " << why;
    app_ = std::make_unique<Namespace>("sess");
    ASSERT_TRUE(app_->created());
    // The pid keeps the temporary directory and the tunnel name apart from those of any other test
    // process running at the same time.
    const std::string pid = std::to_string(::getpid());
    // `ip netns exec` mounts each file under /etc/netns/<name>/ over the same name in /etc, so
    // this resolv.conf is what the provider sees as /etc/resolv.conf.
    etc_ = fs::path("/etc/netns") / app_->name();
    fs::create_directories(etc_);
    ASSERT_TRUE(write_file_atomic(etc_ / "resolv.conf", kResolvConf, 0644));
    dir_ = fs::temp_directory_path() / ("vne-session-" + pid);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    record_ = dir_ / "record.txt";
    settings_.provider = testing::ip_command();
    // The provider runs inside the namespace through `ip netns exec`. The tunnel name must stay
    // the last argument, because tests replace or read it with arguments.back(). Index 3 is where
    // the provider's own program starts, and a subclass inserts a wrapper there.
    settings_.arguments = {"netns",       "exec",       app_->name(), VORN_TEST_PROVIDER,
                           "--record",    record_.string(),
                           "--real",      "--state-dir", (dir_ / "state").string(),
                           "--resolv-conf", "/etc/resolv.conf", "--require-mount-point",
                           "--tun",       "vnes" + pid};
    settings_.socket_parent = dir_;
    // The passing path's deadlines are generous: the provider is a sanitizer build started
    // through `ip netns exec`, on a machine that may be loaded.
    settings_.connect_timeout = vorn::bounded_wait::kPassingPathLimit;
    settings_.stop_grace = vorn::bounded_wait::kPassingPathLimit;
  }
  // The session goes first, so its provider is stopped while the namespace still exists. The
  // error_code overloads keep a failed removal from throwing. The empty checks cover a SetUp that
  // skipped before these paths were set.
  void TearDown() override {
    session_.reset();
    app_.reset();
    std::error_code ec;
    if (!etc_.empty()) fs::remove_all(etc_, ec);
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Each call builds a new session from settings_ as it stands now, replacing any earlier one, so
  // tests change settings_ before calling it. Every status event is pushed into events_ for
  // until() to wait on.
  TunnelSession& session() {
    session_ = std::make_unique<TunnelSession>(settings_, [this](const StatusEvent& e) { events_.push(e); });
    return *session_;
  }
  // Collects rules, IPv4 and IPv6 routes of every table, links, addresses and the namespace's
  // resolv.conf into one text. Tests compare this text before and after to show every setting was
  // undone; "<missing>" makes an absent file differ from an empty one.
  std::string snapshot() const {
    return app_->ip({"rule"}) + app_->ip({"-4", "route", "show", "table", "all"}) +
           app_->ip({"-6", "route", "show", "table", "all"}) + app_->ip({"link"}) + app_->ip({"addr"}) +
           read_file(etc_ / "resolv.conf").value_or("<missing>");
  }
  // Returns every event seen so far once the newest one has the wanted status.
  std::vector<StatusEvent> until(S status) {
    return events_.wait([&](const auto& v) { return !v.empty() && v.back().status == status; });
  }
  // The provider's pid as its record file gives it, or nullopt if it has not written one.
  std::optional<pid_t> provider_pid() const { return testing::ProviderRecord(record_).pid(); }
  // Connects, then sends the provider `signal`; what follows is up to the session.
  void signal_connected_provider(int signal) {
    ASSERT_TRUE(session().start(std::nullopt));
    ASSERT_EQ(until(S::kConnected).back().status, S::kConnected);
    auto pid = provider_pid();
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(*pid, signal), 0);
  }
  bool recorded(const std::string& line) const { return testing::ProviderRecord(record_).has(line); }

  std::unique_ptr<Namespace> app_;
  fs::path etc_, dir_, record_;
  TunnelSessionSettings settings_;
  Inbox<StatusEvent> events_;
  std::unique_ptr<TunnelSession> session_;
};

TEST_F(SessionInNamespace, DisconnectedComesOnlyAfterEverythingIsRestored) {
  const std::string before = snapshot();
  auto& s = session();
  ASSERT_TRUE(s.start(TunnelOptions{{"direct_ip_cidrs", std::string("192.0.2.0/24")}}));
  // On failure, the provider's record is printed to show how far it got.
  ASSERT_EQ(until(S::kConnected).back().status, S::kConnected) << read_file(record_).value_or("");
  // The direct CIDR must show up as a rule sending its traffic to the main table.
  EXPECT_NE(app_->ip({"rule"}).find("to 192.0.2.0/24 lookup main proto 201"), std::string::npos);
  // The namespace's resolv.conf, mounted over /etc/resolv.conf, was rewritten in place.
  EXPECT_NE(read_file(etc_ / "resolv.conf").value_or("").find("nameserver 8.8.8.8\n"), std::string::npos);

  s.stop();
  // Disconnected may only arrive after the restore, so the snapshot right after it must already
  // match.
  auto events = until(S::kDisconnected);
  EXPECT_FALSE(events.back().error);
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(recorded("exit 0"));
}

// SIGKILL gives the provider no chance to undo anything. The session's own cleanup ("cleanup" in
// the record) has to restore the namespace, and the disconnect carries kProviderExited.
TEST_F(SessionInNamespace, AKilledProviderIsCleanedUpBeforeDisconnected) {
  const std::string before = snapshot();
  ASSERT_NO_FATAL_FAILURE(signal_connected_provider(SIGKILL));
  auto events = until(S::kDisconnected);
  ASSERT_TRUE(events.back().error);
  EXPECT_EQ(events.back().error->code, kProviderExited);
  EXPECT_TRUE(recorded("cleanup"));
  EXPECT_EQ(snapshot(), before);
}

TEST_F(SessionInNamespace, AHostKilledWhileConnectedTakesTheProviderAndItsSettingsDown) {
  const std::string before = snapshot();
  // The child runs a host that creates the file host-ready once its provider connects, and it
  // keeps running until it is killed.
  pid_t host = ::fork();
  if (host == 0) testing::run_host_until_killed(settings_, dir_ / "host-ready");
  ASSERT_TRUE(testing::wait_for_file(dir_ / "host-ready", vorn::bounded_wait::kPassingPathLimit))
      << "waited for the host to say its provider connected; the provider's record: "
      << read_file(record_).value_or("");
  // A changed snapshot proves the settings really were applied, so the final equality shows they
  // were taken back.
  ASSERT_NE(snapshot(), before);
  ::kill(host, SIGKILL);
  ::waitpid(host, nullptr, 0);
  // Polls for up to 6000 × 10 ms = 60 s for the provider, now without its host, to stop and exit.
  for (int i = 0; i < 6000 && !recorded("exit 0"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(recorded("stop host gone"));
  EXPECT_TRUE(recorded("exit 0"));
  EXPECT_EQ(snapshot(), before);
}

TEST_F(SessionInNamespace, SigtermStopsTheProviderAndItUndoesItsSettings) {
  const std::string before = snapshot();
  ASSERT_NO_FATAL_FAILURE(signal_connected_provider(SIGTERM));
  auto events = until(S::kDisconnected);
  // SIGTERM lets the provider stop in order, so no error is reported.
  EXPECT_EQ(events.back().error, std::nullopt);  // the provider said it stopped: not a crash
  EXPECT_TRUE(recorded("stop terminated"));
  EXPECT_TRUE(recorded("exit 0"));
  EXPECT_EQ(snapshot(), before);
}

TEST_F(SessionInNamespace, ATunnelInterfaceThatCannotBeMadeIsReportedWithItsError) {
  // A 26-character tunnel name is longer than Linux allows for an interface name, so creating it
  // fails with ENAMETOOLONG.
  settings_.arguments.back() = "an-interface-name-too-long";
  const std::string before = snapshot();
  auto& s = session();
  ASSERT_TRUE(s.start(std::nullopt));
  auto events = until(S::kDisconnected);
  ASSERT_TRUE(events.back().error);
  EXPECT_EQ(events.back().error->domain, kTunnelProviderErrorDomain);
  EXPECT_EQ(events.back().error->code, kNetworkSettingsFailed);
  EXPECT_EQ(events.back().error->description, "cannot create the tunnel interface: File name too long");
  EXPECT_EQ(snapshot(), before);
}

// The provider as a user without CAP_NET_ADMIN runs it: root with the capability dropped
// from its bounding set, so that nothing else it needs (its files, the namespace's
// resolv.conf) is refused.
class SessionWithoutNetworkAdmin : public SessionInNamespace {
 protected:
  // A skip in the base SetUp only returns from that call, so IsSkipped() is checked before the
  // arguments are changed.
  void SetUp() override {
    SessionInNamespace::SetUp();
    if (IsSkipped()) return;
    if (::access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "namespace test skipped: no " << kSetpriv;
    // Clears the inheritable capabilities and removes net_admin from the bounding set, so the
    // provider that setpriv runs cannot gain it.
    const std::vector<std::string> drop = {kSetpriv, "--inh-caps=-all", "--bounding-set=-net_admin"};
    // Inserted before the provider's program, the arguments become netns exec <name> setpriv …
    // provider …, so setpriv runs inside the namespace and the tunnel name stays last.
    settings_.arguments.insert(settings_.arguments.begin() + 3, drop.begin(), drop.end());
  }
  static constexpr const char* kSetpriv = "/usr/bin/setpriv";
};

TEST_F(SessionWithoutNetworkAdmin, ATunnelInterfaceItMayNotMakeIsReportedAsMissingPrivilege) {
  const std::string before = snapshot();
  auto& s = session();
  ASSERT_TRUE(s.start(std::nullopt));
  auto events = until(S::kDisconnected);
  ASSERT_TRUE(events.back().error) << read_file(record_).value_or("");
  EXPECT_EQ(events.back().error, network_admin_required("cannot create the tunnel interface: Operation not permitted"));
  // The interface fails before start, yet the cleanup still runs.
  EXPECT_FALSE(recorded("start "));  // the provider's start never ran
  EXPECT_TRUE(recorded("cleanup"));
  EXPECT_EQ(snapshot(), before);
}

TEST_F(SessionWithoutNetworkAdmin, SettingsItMayNotApplyAreReportedAsMissingPrivilegeAndTakenBack) {
  // A device made beforehand for its owner can be taken without the privilege; changing its
  // addresses, routes and rules cannot.
  const std::string tun = settings_.arguments.back();
  // Empty output from `ip tuntap add` counts as success. The device is created before the
  // snapshot, so it is part of the state the test expects back.
  ASSERT_EQ(app_->ip({"tuntap", "add", "dev", tun, "mode", "tun", "user", "0"}), "");
  const std::string before = snapshot();
  auto& s = session();
  ASSERT_TRUE(s.start(std::nullopt));
  auto events = until(S::kDisconnected);
  ASSERT_TRUE(events.back().error) << read_file(record_).value_or("");
  const ProviderError& error = *events.back().error;
  EXPECT_TRUE(is_network_admin_required(error)) << error.to_string();
  EXPECT_TRUE(error.description.ends_with(": Operation not permitted")) << error.description;
  EXPECT_TRUE(recorded("start "));
  // Exit code 1 follows the settings the provider was refused.
  EXPECT_TRUE(recorded("exit 1"));
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace vorn::ne
