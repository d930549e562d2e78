// vornvpn-tunnel run by a user without CAP_NET_ADMIN (root with the capability dropped from
// its bounding set, in a namespace the test made): its start error tells the host that the
// privilege is missing, so that the user is told how to grant it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "vorn/file_io.h"
#include "vorn/network_extension/testing/inbox.h"
#include "vorn/network_extension/testing/netns.h"
#include "vorn/network_extension/tunnel_session.h"
#include "vorn/oslog/oslog.h"

namespace vorn::tunnel_provider::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using S = ne::TunnelStatus;

constexpr const char* kSetpriv = "/usr/bin/setpriv";

class ProviderWithoutNetworkAdmin : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = ne::testing::Namespace::unavailable(); !why.empty()) {
      GTEST_SKIP() << "namespace test skipped: " << why;
    }
    if (::access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "namespace test skipped: no " << kSetpriv;
    ns_ = std::make_unique<ne::testing::Namespace>("ppriv");
    ASSERT_TRUE(ns_->created());
    // `ip netns exec` mounts this over /etc/resolv.conf: whatever the provider did, the
    // machine's own would stay untouched.
    etc_ = fs::path("/etc/netns") / ns_->name();
    fs::create_directories(etc_);
    ASSERT_TRUE(write_file_atomic(etc_ / "resolv.conf", "nameserver 10.77.0.1\n", 0644));
    dir_ = fs::temp_directory_path() / ("vorn-ppriv-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    ns_.reset();
    std::error_code ec;
    if (!etc_.empty()) fs::remove_all(etc_, ec);
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  std::string snapshot() const {
    return ns_->ip({"rule"}) + ns_->ip({"-4", "route", "show", "table", "all"}) +
           ns_->ip({"-6", "route", "show", "table", "all"}) + ns_->ip({"link"}) + ns_->ip({"addr"}) +
           read_file(etc_ / "resolv.conf").value_or("<missing>");
  }

  std::unique_ptr<ne::testing::Namespace> ns_;
  fs::path etc_, dir_;
};

TEST_F(ProviderWithoutNetworkAdmin, ItsStartErrorSaysThePrivilegeIsMissingAndNothingChanges) {
  oslog::CaptureSink log;
  const std::string before = snapshot();
  ne::TunnelSessionSettings settings;
  settings.provider = ne::testing::ip_command();
  settings.arguments = {"netns",  "exec", ns_->name(), kSetpriv, "--inh-caps=-all", "--bounding-set=-net_admin",
                        VORNVPN_TUNNEL, "--state-dir", (dir_ / "state").string()};
  settings.socket_parent = dir_;
  ne::testing::Inbox<ne::StatusEvent> events;
  ne::TunnelSession session(settings, [&](const ne::StatusEvent& e) { events.push(e); });
  ASSERT_TRUE(session.start(ne::TunnelOptions{{"server_ip", std::string("10.77.0.9")}}));
  auto seen = events.wait([](const auto& v) { return !v.empty() && v.back().status == S::kDisconnected; }, 20s);
  ASSERT_FALSE(seen.empty());
  ASSERT_TRUE(seen.back().error);
  EXPECT_EQ(*seen.back().error,
            ne::network_admin_required("cannot create the tunnel interface: Operation not permitted"));
  ASSERT_TRUE(session.wait_until_disconnected(10s));
  EXPECT_TRUE(log.contains("the tunnel cannot start: cannot create the tunnel interface: Operation not permitted "
                           "(vorn.NetworkPrivilege 1)"));
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace vorn::tunnel_provider::testing
