/*
 * Tests TunnelManager against FakePreferences, with no real provider. The fake keeps its counts of
 * creations, saves, removals, starts and stops, along with its stored configurations and delivered
 * messages, in a shared World guarded by world->mutex. Since the manager reaches the fake away
 * from the test's flow, tests poll with wait_until and read World fields only under that lock.
 * world->set_status plays the system changing a configuration's status, and
 * QCoreApplication::processEvents lets queued reports reach the callback. A test that swaps in a
 * new World must make its manager afterwards, because each FakePreferences keeps the World it was
 * given.
 */
#include "vorn/vpn_kit/tunnel_manager.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "support/fake_tunnel_preferences.h"
#include "vorn/channels/testing/qt_test.h"
#include "vorn/oslog/oslog.h"

namespace vorn::vpn_kit {
namespace {

using channels::testing::wait_until;
using testing::FakePreferences;
using testing::World;

constexpr const char* kConfig = R"({"server_ip": "10.0.0.1", "auth": "node-secret", "server_port": 443})";

class TunnelManagerTest : public ::testing::Test {
 protected:
  // Each manager gets a new FakePreferences over the World the fixture holds at that moment. Its
  // reports go straight into the reports vector.
  std::unique_ptr<TunnelManager> make_manager() {
    auto manager = std::make_unique<TunnelManager>(std::make_shared<FakePreferences>(world));
    manager->set_on_state_changed([this](const StateReport& r) { reports.push_back(r); });
    return manager;
  }
  // Reads the field under the World's mutex and returns a copy, so polling never races with the
  // manager's thread.
  int locked(const int& field) {
    std::lock_guard lock(world->mutex);
    return field;
  }
  std::size_t starts() {
    std::lock_guard lock(world->mutex);
    return world->starts.size();
  }

  std::shared_ptr<World> world = std::make_shared<World>();
  std::vector<StateReport> reports;
};

TEST_F(TunnelManagerTest, ATextThatIsNoJsonObjectIsReportedBeforeStartReturns) {
  auto manager = make_manager();
  // An array, plain text, a JSON string and an empty string all fail the same way, because only a
  // JSON object is accepted.
  for (const char* text : {"[1, 2]", "not json", "\"text\"", ""}) {
    reports.clear();
    manager->start_vpn(text);
    // Checked without any wait: the parse failure is reported synchronously, before start_vpn
    // returns.
    ASSERT_EQ(reports.size(), 1u) << text;
    EXPECT_EQ(reports[0], (StateReport{"Disconnected", "VpnConfigParseFailed", "Invalid JSON"}));
  }
  EXPECT_EQ(locked(world->creations), 0);
}

TEST_F(TunnelManagerTest, FirstStartCreatesSavesAndStartsWithTheOptionsAndReportsNothingYet) {
  auto manager = make_manager();
  manager->start_vpn(kConfig);
  ASSERT_TRUE(wait_until([&] { return starts() == 1; }));
  EXPECT_EQ(locked(world->creations), 1);
  EXPECT_EQ(locked(world->saves), 1);
  {
    std::lock_guard lock(world->mutex);
    EXPECT_EQ(world->stored.size(), 1u);
    // Start options keep JSON types: strings as std::string and integers as std::int64_t.
    EXPECT_EQ(world->starts[0], (StartOptions{{"server_ip", std::string("10.0.0.1")},
                                              {"auth", std::string("node-secret")},
                                              {"server_port", std::int64_t{443}}}));
  }
  QCoreApplication::processEvents();
  // Starting alone reports nothing. Connected would come only from a later status change.
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(manager->has_configuration());

  // A second start reuses the held configuration.
  manager->start_vpn(kConfig);
  ASSERT_TRUE(wait_until([&] { return starts() == 2; }));
  EXPECT_EQ(locked(world->creations), 1);
}

TEST_F(TunnelManagerTest, OnlyConnectedAndDisconnectedAreReported) {
  // The configuration is stored before the manager exists, so the manager's load at creation holds
  // it.
  auto configuration = world->add_stored();
  auto manager = make_manager();
  struct Case {
    TunnelStatus status;
    std::optional<std::string> reported;
  };
  // Only Connected and Disconnected reach the UI. Invalid is reported as Disconnected, and the
  // three in-between states are silent.
  const Case cases[] = {
      {TunnelStatus::kConnecting, {}},         {TunnelStatus::kConnected, "Connected"},
      {TunnelStatus::kReasserting, {}},        {TunnelStatus::kDisconnecting, {}},
      {TunnelStatus::kDisconnected, "Disconnected"}, {TunnelStatus::kInvalid, "Disconnected"},
  };
  for (const auto& c : cases) {
    reports.clear();
    world->set_status(*configuration, c.status);
    // Status changes are delivered as queued events, so they are processed before the reports are
    // checked.
    QCoreApplication::processEvents();
    if (c.reported) {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0], (StateReport{*c.reported, std::nullopt, std::nullopt}));
    } else {
      EXPECT_TRUE(reports.empty());
    }
  }
}

TEST_F(TunnelManagerTest, SeveralExistingConfigurationsAreRemovedAndAFreshOneCreated) {
  world->add_stored();
  world->add_stored(false);
  world->add_stored();
  auto manager = make_manager();
  // The load at creation removes all three and holds none.
  ASSERT_TRUE(wait_until([&] { return locked(world->removals) == 3; }));
  EXPECT_FALSE(manager->has_configuration());
  manager->start_vpn(kConfig);
  ASSERT_TRUE(wait_until([&] { return starts() == 1; }));
  EXPECT_EQ(locked(world->creations), 1);
  std::lock_guard lock(world->mutex);
  EXPECT_EQ(world->stored.size(), 1u);
}

TEST_F(TunnelManagerTest, ConfigurationsThatCannotBeMadeUsableFailTheStart) {
  struct Case {
    const char* name;
    int stored_disabled;  // -1: none stored
    bool fail_load;
    int failing_saves;
    bool starts;
    const char* detail;  // of the failure: a failed save says why in the preferences' words
  };
  const Case cases[] = {
      {"disabled one is enabled and saved", 1, false, 0, true, ""},
      {"disabled one whose save fails", 1, false, 1, false, "Failed to create VPN manager: save refused"},
      {"new one whose save fails", -1, false, 1, false, "Failed to create VPN manager: save refused"},
      {"failed load counts as none", -1, true, 0, false, "Failed to create VPN manager"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh World per case resets every counter and failure setting, and make_manager below
    // binds to it.
    world = std::make_shared<World>();
    reports.clear();
    if (c.stored_disabled >= 0) world->add_stored(/*enabled=*/false);
    world->fail_load = c.fail_load;
    world->failing_saves = c.failing_saves;
    auto manager = make_manager();
    manager->start_vpn(kConfig);
    if (c.starts) {
      ASSERT_TRUE(wait_until([&] { return starts() == 1; }));
      std::shared_ptr<testing::FakeConfiguration> kept;
      {
        std::lock_guard lock(world->mutex);
        kept = world->stored.at(0);
      }
      EXPECT_TRUE(kept->enabled());
    } else {
      ASSERT_TRUE(wait_until([&] { return !reports.empty(); }));
      EXPECT_EQ(reports[0], (StateReport{"Disconnected", "GenericCreateTunError", c.detail}));
      EXPECT_EQ(starts(), 0u);
      // A failed save leaves the held configuration as the load at creation left it.
      EXPECT_EQ(manager->has_configuration(), c.stored_disabled >= 0 && !c.fail_load);
    }
  }
}

TEST_F(TunnelManagerTest, ARefusedStartReportsTheSystemsText) {
  // start_error is a plain string from the system. The report repeats it as the detail, unchanged.
  world->start_error = "The VPN configuration is invalid.";
  auto manager = make_manager();
  manager->start_vpn(kConfig);
  ASSERT_TRUE(wait_until([&] { return !reports.empty(); }));
  EXPECT_EQ(reports[0], (StateReport{"Disconnected", "GenericCreateTunError",
                                     "The VPN configuration is invalid."}));
}

TEST_F(TunnelManagerTest, ProviderFailuresAreReportedWithTheirTextAndMissingNetworkAdminAsAdminRequired) {
  const TunnelError admin = ne::network_admin_required("cannot create the tunnel interface: Operation not permitted");
  // This uses the same code as network_admin_required but in another domain. AdminRequired
  // therefore depends on the domain and the code together.
  const TunnelError invalid{"NEVPNErrorDomain", ne::kNetworkAdminRequired, "The VPN configuration is invalid."};
  const TunnelError other_privilege{ne::kNetworkPrivilegeErrorDomain, 2, "some other privilege"};
  const TunnelError timed_out{"com.dorvex.vpn1.Tunnel", -2, "VPN connection timed out"};
  const TunnelError port_taken{"com.dorvex.vpn1.Tunnel", -3, "127.0.0.1:1087: Address already in use"};
  const StateReport disconnected{"Disconnected", std::nullopt, std::nullopt};
  struct Case {
    const char* name;
    bool refused_start;  // else the run starts and ends with the error
    std::optional<TunnelError> error;
    StateReport report;
    bool was_connected = false;
  } cases[] = {
      {"start refused for the privilege", true, admin, {"Disconnected", "AdminRequired", admin.description}},
      {"start refused, same code in another domain", true, invalid,
       {"Disconnected", "GenericCreateTunError", invalid.description}},
      {"start refused, another code of the privilege domain", true, other_privilege,
       {"Disconnected", "GenericCreateTunError", other_privilege.description}},
      {"run ended for the privilege", false, admin, {"Disconnected", "AdminRequired", admin.description}},
      {"start timed out", false, timed_out, {"Disconnected", "GenericCreateTunError", timed_out.description}},
      {"start failed in the engine", false, port_taken,
       {"Disconnected", "GenericCreateTunError", port_taken.description}},
      {"engine ended while connected", false, port_taken,
       {"Disconnected", "GenericCreateTunError", port_taken.description}, true},
      {"run stopped", false, std::nullopt, disconnected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world = std::make_shared<World>();
    reports.clear();
    auto configuration = world->add_stored();
    // A refused start fails inside start itself. Otherwise the run starts, and the error arrives
    // with a Disconnected status change.
    if (c.refused_start) world->start_refusal = c.error;
    auto manager = make_manager();
    manager->start_vpn(kConfig);
    ASSERT_TRUE(wait_until([&] { return starts() == 1; }));
    std::vector<StateReport> expected;
    if (!c.refused_start) {
      // Connecting is reported to no one, so only the Connected step, when taken, adds to the
      // expected reports.
      world->set_status(*configuration, TunnelStatus::kConnecting);
      if (c.was_connected) {
        world->set_status(*configuration, TunnelStatus::kConnected);
        expected.push_back(StateReport{"Connected", std::nullopt, std::nullopt});
      }
      world->set_status(*configuration, TunnelStatus::kDisconnected, c.error);
    }
    expected.push_back(c.report);
    ASSERT_TRUE(wait_until([&] { return reports.size() >= expected.size(); }));
    // Queued reports are flushed once more so that any extra report would show up in the
    // comparison.
    QCoreApplication::processEvents();
    EXPECT_EQ(reports, expected);
  }
}

TEST_F(TunnelManagerTest, MessagesReachOnlyAConnectedProvider) {
  auto configuration = world->add_stored();
  auto manager = make_manager();
  ASSERT_TRUE(wait_until([&] { return manager->has_configuration(); }));
  // A message is sent after each status. Since only the final status, Connected, allows delivery,
  // exactly one message should arrive.
  for (auto status : {TunnelStatus::kDisconnected, TunnelStatus::kConnecting,
                      TunnelStatus::kReasserting, TunnelStatus::kDisconnecting,
                      TunnelStatus::kConnected}) {
    world->set_status(*configuration, status);
    manager->send_message("setFastestMode:true");
  }
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(world->mutex);
    return !world->messages.empty();
  }));
  std::lock_guard lock(world->mutex);
  EXPECT_EQ(world->messages, (std::vector<std::string>{"setFastestMode:true"}));
}

TEST_F(TunnelManagerTest, StopActsOnARunningTunnelAndOtherwiseReportsDisconnected) {
  {
    auto manager = make_manager();
    // With no configuration, the stop is answered at once with Disconnected.
    manager->stop_vpn();
    EXPECT_EQ(reports, (std::vector<StateReport>{{"Disconnected", std::nullopt, std::nullopt}}));
  }
  reports.clear();
  auto configuration = world->add_stored();
  auto manager = make_manager();
  ASSERT_TRUE(wait_until([&] { return manager->has_configuration(); }));
  manager->stop_vpn();
  // A held configuration that is not running also gets a single immediate report.
  EXPECT_EQ(reports.size(), 1u);
  reports.clear();
  world->set_status(*configuration, TunnelStatus::kConnected);
  QCoreApplication::processEvents();
  reports.clear();
  manager->stop_vpn();
  ASSERT_TRUE(wait_until([&] { return locked(world->stops) == 1; }));
  // Stopping a connected tunnel only asks the preferences to stop it. Its Disconnected would come
  // from the status change that follows.
  EXPECT_TRUE(reports.empty());
}

TEST_F(TunnelManagerTest, LeftOutOptionsAreLoggedByNameWithoutValues) {
  oslog::CaptureSink capture;
  auto manager = make_manager();
  // 1e30 does not fit an integer option and -1 is refused for cc_tx. Both are dropped while the
  // start still goes ahead.
  manager->start_vpn(R"({"auth": "node-secret", "server_port": 1e30, "cc_tx": -1})");
  ASSERT_TRUE(wait_until([&] { return starts() == 1; }));
  EXPECT_TRUE(capture.contains("start option server_port left out"));
  EXPECT_TRUE(capture.contains("start option cc_tx left out"));
  // Left-out options are logged by name, and the auth value appears in no log line.
  for (const auto& text : capture.texts()) EXPECT_EQ(text.find("node-secret"), std::string::npos);
}

}  // namespace
}  // namespace vorn::vpn_kit
