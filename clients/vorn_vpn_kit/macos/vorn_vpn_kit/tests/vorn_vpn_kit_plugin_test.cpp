/*
 * Drives VornVpnKitPlugin the way the UI would, over an in-process MessageBus. The fixture
 * registers the plugin, backed by FakePreferences over a World, on the host side and opens the ui
 * MethodChannel on the plugin's channel name. call() invokes a method, drains the bus and returns
 * the answer. The UI handler logs each call from the host into events, and call() adds "answer" to
 * the same list, so a test can check whether a state report came before or after the answer.
 * Reports also keep their arguments in state_changes.
 */
#include "vorn/vpn_kit/vorn_vpn_kit_plugin.h"

#include <gtest/gtest.h>

#include <QCborMap>
#include <QCoreApplication>

#include "support/fake_tunnel_preferences.h"
#include "vorn/channels/message_bus.h"
#include "vorn/channels/testing/qt_test.h"

namespace vorn::vpn_kit {
namespace {

using channels::MethodCall;
using channels::MethodChannel;
using channels::MethodResponse;
using channels::testing::CallRecorder;
using channels::testing::drain;
using channels::testing::wait_until;
using testing::FakePreferences;
using testing::World;

// Builds a CBOR map with string keys from an initializer list.
QCborMap map_of(std::initializer_list<std::pair<QString, QCborValue>> entries) {
  QCborMap map;
  for (const auto& [k, v] : entries) map.insert(k, v);
  return map;
}

// The UI's side of the channel: what VPN control would send and see.
class VpnKitPluginTest : public ::testing::Test {
 protected:
  // The registrar owns the plugin, and the raw pointer kept here stays valid only while registry
  // lives.
  VpnKitPluginTest() {
    registry = std::make_unique<channels::PluginRegistry>(bus.host());
    auto* registrar = registry->registrar_for(VornVpnKitPlugin::kRegistrationName);
    auto owned = std::make_unique<VornVpnKitPlugin>(registrar->messenger(),
                                                    std::make_shared<FakePreferences>(world));
    plugin = owned.get();
    registrar->add_plugin(std::move(owned));
  }

  // Calls a method and records, in one list, the host's calls to the UI and the answer.
  MethodResponse call(const QString& method, const QCborValue& args = QCborValue(QCborValue::Null)) {
    std::optional<MethodResponse> answer;
    ui.invoke_method(method, args, [&](const MethodResponse& r) {
      answer = r;
      events.push_back("answer");
    });
    // Draining delivers the call to the plugin, along with its answer and any host calls it
    // triggers, before the answer is read.
    drain(bus);
    EXPECT_TRUE(answer);
    // A missing answer fails the expectation above and returns not_implemented, so the test
    // reports the failure rather than crashing.
    return answer.value_or(MethodResponse::not_implemented());
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(world->mutex);
    return world->messages;
  }

  std::shared_ptr<World> world = std::make_shared<World>();
  channels::MessageBus bus;
  std::unique_ptr<channels::PluginRegistry> registry;
  VornVpnKitPlugin* plugin = nullptr;
  MethodChannel ui{bus.ui(), VornVpnKitPlugin::kChannelName};
  std::vector<std::string> events;
  std::vector<QCborValue> state_changes;
  void SetUp() override {
    // Every call from the host is answered with success, and onVpnStateChanged arguments are kept
    // for inspection.
    ui.set_method_call_handler([this](const MethodCall& c) {
      events.push_back(c.method.toStdString());
      if (c.method == QLatin1String("onVpnStateChanged")) state_changes.push_back(c.arguments);
      return MethodResponse::success();
    });
  }
};

TEST_F(VpnKitPluginTest, StartWithoutATextConfigurationIsInvalidAndStartsNothing) {
  // In order: no arguments at all, vpnConfig as a map, vpnConfig as a number, and a map that also
  // holds a non-string key. The last shows a valid vpnConfig does not save a map that has other
  // keys.
  const QCborValue cases[] = {
      QCborValue(QCborValue::Null),
      map_of({{"vpnConfig", QCborValue(map_of({{"server_ip", QStringLiteral("1.2.3.4")}}))}}),
      map_of({{"vpnConfig", 5}}),
      QCborValue(QCborMap{{QStringLiteral("vpnConfig"), QStringLiteral("{}")}, {1, 2}}),
  };
  for (const auto& args : cases) {
    EXPECT_EQ(call(QStringLiteral("startVpn"), args),
              MethodResponse::error(QStringLiteral("INVALID_CONFIG"), QStringLiteral("Missing vpnConfig")));
  }
  EXPECT_TRUE(state_changes.empty());
  std::lock_guard lock(world->mutex);
  EXPECT_EQ(world->creations, 0);
}

TEST_F(VpnKitPluginTest, AnInvalidJsonTextIsReportedBeforeTheAnswer) {
  // Invalid JSON still gets a true answer. The failure reaches the UI as a state report, which
  // arrives before the answer.
  EXPECT_EQ(call(QStringLiteral("startVpn"), map_of({{"vpnConfig", QStringLiteral("[1]")}})),
            MethodResponse::success(QCborValue(true)));
  EXPECT_EQ(events, (std::vector<std::string>{"onVpnStateChanged", "answer"}));
  ASSERT_EQ(state_changes.size(), 1u);
  EXPECT_EQ(state_changes[0], QCborValue(map_of({{"state", QStringLiteral("Disconnected")},
                                                 {"errorType", QStringLiteral("VpnConfigParseFailed")},
                                                 {"errorDetail", QStringLiteral("Invalid JSON")}})));
}

TEST_F(VpnKitPluginTest, StopWithNothingRunningAnswersTrueAndReportsDisconnected) {
  EXPECT_EQ(call(QStringLiteral("stopVpn")), MethodResponse::success(QCborValue(true)));
  ASSERT_EQ(state_changes.size(), 1u);
  // A report without an error holds the state alone, never null values.
  EXPECT_EQ(state_changes[0], QCborValue(map_of({{"state", QStringLiteral("Disconnected")}})));
}

TEST_F(VpnKitPluginTest, ModeSwitchesBecomeProviderMessagesWhileConnected) {
  // The configuration the plugin's tunnel manager loaded at its creation.
  call(QStringLiteral("startVpn"), map_of({{"vpnConfig", QStringLiteral("{}")}}));
  ASSERT_TRUE(wait_until([&] { return plugin->tunnel_manager().has_configuration(); }));
  std::shared_ptr<testing::FakeConfiguration> configuration;
  {
    std::lock_guard lock(world->mutex);
    configuration = world->stored.at(0);
  }
  for (const char* method : {"setFastestMode", "setClusterEnabled"}) {
    // These switches arrive before the tunnel is Connected, so the checks below expect none of
    // them among the messages.
    call(QString::fromUtf8(method), map_of({{"enabled", true}}));
  }
  world->set_status(*configuration, TunnelStatus::kConnected);
  drain(bus);
  struct Case {
    const char* method;
    QCborValue args;
    const char* message;
  };
  // Only a boolean true enables. Null arguments and the string "true" both produce :false.
  const Case cases[] = {
      {"setFastestMode", QCborValue(QCborValue::Null), "setFastestMode:false"},
      {"setFastestMode", map_of({{"enabled", true}}), "setFastestMode:true"},
      {"setClusterEnabled", map_of({{"enabled", QStringLiteral("true")}}), "setClusterEnabled:false"},
      {"setClusterEnabled", map_of({{"enabled", true}}), "setClusterEnabled:true"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    EXPECT_EQ(call(QString::fromUtf8(c.method), c.args), MethodResponse::success(QCborValue(true)));
    expected.push_back(c.message);
    // Delivery is waited for after each call, which also confirms the messages arrive in call
    // order.
    ASSERT_TRUE(wait_until([&] { return messages().size() == expected.size(); }));
  }
  EXPECT_EQ(messages(), expected);
}

TEST_F(VpnKitPluginTest, UnknownMethodsAreNotImplemented) {
  EXPECT_TRUE(call(QStringLiteral("keychainRead")).is_not_implemented());
}

TEST_F(VpnKitPluginTest, AReportAfterThePluginIsGoneIsDropped) {
  // The start is held inside the fake, then released to fail with "refused" after its caller has
  // returned.
  world->hold_starts = true;
  world->start_error = "refused";
  call(QStringLiteral("startVpn"), map_of({{"vpnConfig", QStringLiteral("{}")}}));
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(world->mutex);
    return world->starts.size() == 1;
  }));
  world->release_starts();
  world->wait_for_starts_returned(1);
  // The plugin is destroyed before the bus is drained, so the failure's report finds no plugin and
  // is dropped.
  registry.reset();
  drain(bus);
  QCoreApplication::processEvents();
  EXPECT_TRUE(state_changes.empty());
}

}  // namespace
}  // namespace vorn::vpn_kit
