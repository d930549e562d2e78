// vornvpn-tunnel installed set-uid root and started by an ordinary user (uid 65534), in the
// test's namespaces: a host running as that user connects through it, and the user can
// point it at nothing of their choosing. The copy lies in a root-owned directory the test
// made; the fixed state directory /var/lib/vornvpn is, in a mount namespace of the test's
// own, a root-made directory of the test: the binary is the one users run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "provider_world.h"
#include "vorn/base64.h"

namespace vorn::tunnel_provider::testing {
namespace {

namespace fs = std::filesystem;
using brimlet::netns::RunResult;

constexpr uid_t kUser = 65534;

class SetUidProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = ProviderWorld::unavailable(); !why.empty()) GTEST_SKIP() << "namespace test skipped: " << why;
    for (const char* tool : {"setpriv", "unshare"}) {
      if (!brimlet::netns::ok({"sh", "-c", std::string("command -v ") + tool})) {
        GTEST_SKIP() << "namespace test skipped: " << tool << " is missing";
      }
    }
    oslog::configure({.syslog = false});
    world_ = std::make_unique<ProviderWorld>();
    ASSERT_EQ(world_->up(), "") << world_->diagnostics();

    const std::string id = std::to_string(::getpid());
    const fs::path tmp = fs::temp_directory_path();
    // The install: root's, 0755, the data files beside the program.
    install_ = tmp / ("vorn-suid-install-" + id);
    state_ = tmp / ("vorn-suid-state-" + id);
    user_ = tmp / ("vorn-suid-user-" + id);
    root_only_ = tmp / ("vorn-suid-root-" + id);
    for (const auto& d : {install_, state_, user_, root_only_}) fs::remove_all(d);
    ASSERT_EQ(::mkdir(install_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(state_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(root_only_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(user_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(user_.c_str(), kUser, kUser), 0);
    provider_ = install_ / "vornvpn-tunnel";
    fs::copy_file(VORNVPN_TUNNEL, provider_);
    for (const char* file : {"geo.mmdb", "site_cn_binary.dat"}) fs::copy_file(world_->assets() / file, install_ / file);
    ASSERT_EQ(::chown(provider_.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(provider_.c_str(), 04755), 0);
  }
  void TearDown() override {
    world_.reset();
    std::error_code ec;
    for (const auto& d : {install_, state_, user_, root_only_}) {
      if (!d.empty()) fs::remove_all(d, ec);
    }
  }

  // argv as uid 65534 in the provider's namespace, where /var/lib/vornvpn is state_.
  std::vector<std::string> as_user(std::vector<std::string> argv) const {
    std::vector<std::string> full = {
        "ip", "netns", "exec", world_->cli().name(), "unshare", "--mount", "--propagation", "private", "sh", "-c",
        "mount -t tmpfs -o mode=0755 tmpfs /var/lib && mkdir /var/lib/vornvpn && "
        "mount --bind \"$1\" /var/lib/vornvpn && shift && exec \"$@\"",
        "sh", state_.string(), "setpriv", "--reuid", std::to_string(kUser), "--regid", std::to_string(kUser),
        "--clear-groups"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }
  RunResult provider_as_user(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), provider_.string());
    return brimlet::netns::run(as_user(arguments), std::chrono::seconds(60), err_file().string());
  }
  fs::path err_file() const { return world_->dir() / "user.err"; }
  std::string errors() const { return read_file(err_file()).value_or(""); }

  fs::path user_file(const std::string& name, const std::string& text) const {
    const fs::path p = user_ / name;
    EXPECT_TRUE(write_file_atomic(p, text, 0600));
    EXPECT_EQ(::chown(p.c_str(), kUser, kUser), 0);
    return p;
  }

  std::unique_ptr<ProviderWorld> world_;
  fs::path install_, state_, user_, root_only_, provider_;
};

TEST_F(SetUidProvider, AUsersHostConnectsThroughItAndAKilledProviderIsCleanedUpByThatHost) {
  const std::string before = world_->snapshot();
  const fs::path options = user_file("options.json", ne::options_to_json(world_->options("global")).dump());
  const fs::path host_err = world_->dir() / "host.err";
  Child host(as_user({VORN_SESSION_HOST, provider_.string(), user_.string(), options.string()}), host_err.string());
  auto connected = host.wait_line("status connected", std::chrono::seconds(90));
  ASSERT_TRUE(connected) << "waited for the user's host to report connected:\n"
                         << brimlet::netns::tail_of(host_err.string(), 80);
  EXPECT_EQ(world_->curl("http://web.test:8080/index.txt"), kPage) << world_->diagnostics();
  // The provider ran as root: its state is root's.
  for (const char* file : {"tunnel.lock", "network.journal", "proxy.pac"}) {
    struct stat st {};
    ASSERT_EQ(::stat((state_ / file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_uid, 0u) << file;
  }

  static const std::regex started("tunnel provider started, pid ([0-9]+)");
  std::smatch m;
  const std::string log = read_file(host_err).value_or("");
  ASSERT_TRUE(std::regex_search(log, m, started)) << log;
  ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(m[1])), SIGKILL), 0);
  auto ended = host.wait_line("status disconnected", std::chrono::seconds(90));
  ASSERT_TRUE(ended) << "waited for the user's host to report the end:\n"
                     << brimlet::netns::tail_of(host_err.string(), 80);
  EXPECT_NE(ended->find("the tunnel provider exited unexpectedly"), std::string::npos) << *ended;
  // The host's clean-up, as the user through the set-uid bit, put everything back.
  EXPECT_EQ(world_->snapshot(), before) << brimlet::netns::tail_of(host_err.string(), 80);
  EXPECT_FALSE(fs::exists(state_ / "network.journal"));
  EXPECT_EQ(read_file(host_err).value_or("").find("tunnel clean-up failed"), std::string::npos);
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

}  // namespace
}  // namespace vorn::tunnel_provider::testing
