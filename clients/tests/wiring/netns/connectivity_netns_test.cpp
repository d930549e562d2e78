// Connectivity from the real path monitor, in a namespace the test makes: the platform
// bridge reports each change of a link's address and default route once, never a change of
// the tunnel's own device, and the home screen turns a burst of changes into one network
// change and one foreground notice. The link is one end of a veth pair whose other end is up
// in a second namespace (this kernel has no dummy links), so it has a carrier.
#include <gtest/gtest.h>
#include <unistd.h>

#include "pages/core/adapters/core_adapters.h"
#include "support/screens_world.h"
#include "vorn/network_extension/testing/netns.h"
#include "vorn/network_extension/tun_packet_flow.h"

namespace vorn::ui::test {
namespace {

using ne::testing::Namespace;

// A namespace with one link that is up and holds no address yet, and a bridge whose path
// monitor watches it.
class ConnectivityInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Namespace::unavailable(); !why.empty()) GTEST_SKIP() << "namespace test skipped: " << why;
    ns_ = std::make_unique<Namespace>("uilink");
    peer_ = std::make_unique<Namespace>("uipeer");
    ASSERT_TRUE(ns_->created() && peer_->created());
    ip({"link", "add", dev_, "type", "veth", "peer", "name", "vup" + pid_, "netns", peer_->name()});
    EXPECT_NE(peer_->ip({"link", "set", "vup" + pid_, "up"}).rfind("<failed", 0), 0u);
    ip({"link", "set", dev_, "addrgenmode", "none"});  // no link-local addresses coming and going
    ip({"link", "set", dev_, "up"});
    ConnectivitySettings settings;
    settings.coalesce = 30ms;
    settings.tunnelInterfacePattern = tunPattern_;
    bridge_ = std::make_unique<QtPlatformBridge>(settings);
    QObject::connect(bridge_.get(), &PlatformBridge::connectivityChanged,
                     [this](const QList<ConnectionKind>& kinds) { reports_.append(kinds); });
  }
  void startMonitor() {
    Namespace::Enter inside(*ns_);  // the monitor's thread starts in there
    ASSERT_TRUE(inside.entered());
    bridge_->startConnectivityMonitor();
  }
  void ip(std::vector<std::string> args) {
    const std::string out = ns_->ip(args);
    EXPECT_NE(out.rfind("<failed", 0), 0u) << out;
  }
  // Runs the commands and expects exactly `more` further reports.
  void step(std::vector<std::vector<std::string>> commands, int more) {
    const int before = static_cast<int>(reports_.size());
    for (auto& c : commands) ip(c);
    if (more > 0) {
      ASSERT_TRUE(waitUntil([&] { return reports_.size() >= before + more; }));
    }
    spin(200ms);  // and no other
    EXPECT_EQ(reports_.size(), before + more);
  }
  static bool connected(const QList<ConnectionKind>& kinds) {
    return !kinds.isEmpty() && !kinds.contains(ConnectionKind::none);
  }

  const std::string pid_ = std::to_string(::getpid());
  const std::string dev_ = "vud" + pid_;
  const std::string tunPattern_ = "vut" + pid_ + "x%d";
  std::unique_ptr<Namespace> ns_;
  std::unique_ptr<Namespace> peer_;
  std::unique_ptr<QtPlatformBridge> bridge_;
  QList<QList<ConnectionKind>> reports_;
};

TEST_F(ConnectivityInNamespace, EachChangeOfTheLinksAddressOrDefaultRouteIsReportedOnce) {
  startMonitor();
  ASSERT_TRUE(waitUntil([&] { return !reports_.isEmpty(); }));
  EXPECT_EQ(reports_.first(), QList<ConnectionKind>{ConnectionKind::none});

  step({{"addr", "add", "10.77.0.2/24", "dev", dev_}}, 1);
  EXPECT_TRUE(connected(reports_.last()));
  step({{"route", "add", "default", "via", "10.77.0.1"}}, 1);
  EXPECT_TRUE(connected(reports_.last()));

  // The tunnel's own device, with an address and routes of its own table: nothing.
  UniqueFd tun;
  {
    Namespace::Enter inside(*ns_);
    auto device = ne::open_tun_device(tunPattern_);
    ASSERT_TRUE(device) << device.error().message();
    tun = std::move(device->first);
    const std::string name = device->second.name;
    step({{"link", "set", name, "addrgenmode", "none"},
          {"link", "set", name, "up"},
          {"addr", "add", "10.78.0.2/32", "dev", name},
          {"route", "add", "default", "dev", name, "table", "30319"}},
         0);
  }

  step({{"route", "del", "default", "via", "10.77.0.1"}}, 1);
  step({{"addr", "del", "10.77.0.2/24", "dev", dev_}}, 1);
  EXPECT_EQ(reports_.last(), QList<ConnectionKind>{ConnectionKind::none});
}

TEST_F(ConnectivityInNamespace, ABurstOfChangesGivesTheServiceOneNetworkChangeAndOneForegroundNotice) {
  testing::FakeUiCore fakes;
  UiCore core{fakes.vpn,   fakes.api,       fakes.user, fakes.storage, fakes.updates, *bridge_,
              fakes.log,   fakes.clock,     fakes.generator, fakes.tr,  fakes.names, fakes.chat, fakes.diagnostics};
  HomeTimings timings = shortTimings();
  // Longer than a step of the burst below (an `ip` command and the monitor's report) can take
  // on a loaded machine: the burst must stay one burst.
  timings.connectivityDebounce = 3s;
  VpnHomePageState home(core, timings);
  {
    Namespace::Enter inside(*ns_);
    home.initState();  // the monitor's thread starts in there
  }
  ASSERT_TRUE(waitUntil([&] { return !reports_.isEmpty(); }));
  spin(100ms);
  fakes.api.clearCalls();

  ip({"addr", "add", "10.77.0.2/24", "dev", dev_});
  ASSERT_TRUE(waitUntil([&] { return reports_.size() == 2; }));
  ip({"route", "add", "default", "via", "10.77.0.1"});
  ASSERT_TRUE(waitUntil([&] { return reports_.size() == 3; }));
  ip({"addr", "add", "10.77.0.3/24", "dev", dev_});
  ASSERT_TRUE(waitUntil([&] { return reports_.size() == 4; }));
  EXPECT_EQ(fakes.api.count(QStringLiteral("notifyNetworkChange")), 0);  // still within the debounce

  ASSERT_TRUE(waitUntil([&] { return fakes.api.count(QStringLiteral("notifyNetworkChange")) == 1; }))
      << "waited for the notice at the end of the burst";
  spin(timings.connectivityDebounce + 100ms);
  EXPECT_EQ(fakes.api.count(QStringLiteral("notifyNetworkChange")), 1);
  EXPECT_EQ(fakes.api.count(QStringLiteral("onForeground")), 1);
  home.dispose();
}

}  // namespace
}  // namespace vorn::ui::test
