// VPN control on a real VPN-kit channel: first against a scripted host end, where every
// answer and report is the test's to choose; then against the host's own plugin and tunnel
// manager over a scripted system tunnel.
#include "vorn_vpn_kit/vorn_vpn_kit.h"

#include <gtest/gtest.h>

#include <QCborMap>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>

#include "support/fake_tunnel_preferences.h"
#include "support/log_capture.h"
#include "support/text.h"
#include "support/ui_world.h"
#include "support/wait.h"
#include "vorn/channels/message_bus.h"
#include "vorn/channels/method_channel.h"
#include "vorn/vpn_kit/vorn_vpn_kit_plugin.h"
#include "vorn_vpn_kit/channel_method_invoker.h"

namespace vorn::ui::test {
namespace {

using channels::MethodCall;
using channels::MethodResponse;
using namespace std::chrono_literals;

// The same channel name is used for both the host end and the UI end of every bus in this file.
const QString kChannel = QString::fromUtf8(VornVpnKit::kChannel);

// Every notification of the two signals, in order: "status:<name>" or "error:<type>|<detail>".
class Published {
 public:
  // The error event reads the kit's current error when the signal fires, and it prints "none" for
  // each missing field.
  explicit Published(VornVpnKit& kit) : kit_(kit) {
    QObject::connect(&kit, &VornVpnKit::statusChanged, [this](VpnStatus s) { events.append(q("status:") + name(s)); });
    QObject::connect(&kit, &VornVpnKit::errorChanged, [this] {
      const VpnError e = kit_.error();
      events.append(q("error:") + e.type.value_or(q("none")) + q("|") + e.detail.value_or(q("none")));
    });
  }
  // statusText's first ten characters are dropped, leaving the bare status name such as
  // "connecting".
  static QString name(VpnStatus s) { return VornVpnKit::statusText(s).mid(10); }
  // take returns the events and empties the list, so each check sees only what happened since the
  // previous take.
  QStringList take() { return std::exchange(events, {}); }
  QStringList events;

 private:
  VornVpnKit& kit_;
};

// The auth text and device id here are what the log checks later search for, to confirm they never
// appear in any line.
QJsonObject config() {
  return QJsonObject{{q("server_ip"), q("203.0.113.7")}, {q("server_port"), 4433},  {q("auth"), q("node-secret-77")},
                     {q("device_id"), q("DEVICE-ID-1")}, {q("cc_rx"), 37500000}, {q("fastest_mode"), false}};
}

// The host's end scripted by the test: answers per method (true unless set), and reports.
class ScriptedHostTest : public ::testing::Test {
 protected:
  ScriptedHostTest() {
    // Every call is recorded before it is answered. Methods without a scripted answer get
    // success(true).
    host.set_method_call_handler([this](const MethodCall& call) {
      calls.push_back(call);
      const auto answer = answers.find(call.method);
      return answer != answers.end() ? answer->second : MethodResponse::success(QCborValue(true));
    });
    // The host handler is in place before initialize, so the kit's first calls already find an
    // answer.
    kit.initialize();
  }

  // This plays the native host calling onVpnStateChanged. The error fields are inserted only when
  // given, so an absent field differs from an empty one. It waits until the kit answers with a
  // bare success.
  void report(const QString& state, std::optional<QString> type = {}, std::optional<QString> detail = {}) {
    QCborMap args;
    args.insert(q("state"), state);
    if (type) args.insert(q("errorType"), *type);
    if (detail) args.insert(q("errorDetail"), *detail);
    bool answered = false;
    host.invoke_method(q("onVpnStateChanged"), args, [&](const MethodResponse& r) {
      EXPECT_EQ(r, MethodResponse::success());
      answered = true;
    });
    ASSERT_TRUE(waitUntil([&] { return answered; }));
  }
  // Lets every call and answer on the bus arrive, and what they post in turn.
  void settle() {
    // One quiet pass is not enough, because an answer can post further calls. The loop stops only
    // after three consecutive passes find nothing pending on the bus, and any pending work resets
    // the count.
    for (int quiet = 0; quiet < 3;) {
      QCoreApplication::processEvents(QEventLoop::AllEvents);
      quiet = bus.pending() == 0 ? quiet + 1 : 0;
    }
  }
  QStringList methods() const {
    QStringList out;
    for (const auto& c : calls) out.append(c.method);
    return out;
  }
  QJsonObject sentConfig(std::size_t i) const {
    // The config travels as JSON text under "vpnConfig", so it is parsed back here into an object.
    return QJsonDocument::fromJson(calls.at(i).arguments[q("vpnConfig")].toString().toUtf8()).object();
  }
  // Brings the control to `status` the way the UI and the host would.
  void reach(VpnStatus status) {
    // Connected is reached by a host report alone, with no start call. Disconnecting is reached by
    // first reporting connected, then toggling without a config.
    switch (status) {
      case VpnStatus::disconnected:
        break;
      case VpnStatus::connecting:
        kit.toggleVpn(config());
        break;
      case VpnStatus::connected:
        report(q("Connected"));
        break;
      case VpnStatus::disconnecting:
        report(q("Connected"));
        kit.toggleVpn(std::nullopt);
        break;
    }
    settle();
    ASSERT_EQ(kit.status(), status);
    // Clearing calls and events makes each table case see only the effects of its own act.
    calls.clear();
    published.take();
  }

  LogCapture log;
  // Members are built in declaration order: the bus before both channel ends, the channel before
  // the kit, and the kit before Published, which connects to it.
  channels::MessageBus bus;
  channels::MethodChannel host{bus.host(), kChannel};
  std::map<QString, MethodResponse> answers;
  std::vector<MethodCall> calls;
  ChannelMethodInvoker channel{bus.ui(), kChannel};
  VornVpnKit kit{channel};
  Published published{kit};
};

TEST_F(ScriptedHostTest, StateTable) {
  enum class Act { toggleWith, toggleWithout, hostConnected, hostDisconnected, startRefused, stopRefused };
  struct Case {
    VpnStatus from;
    Act act;
    VpnStatus to;
    QStringList host_calls;
  };
  using S = VpnStatus;
  const QStringList none;
  const QStringList start{q("startVpn")};
  const QStringList stop{q("stopVpn")};
  // Toggling with a config starts only from disconnected, and toggling is ignored while connecting
  // or disconnecting. From connected, any toggle stops. A host report wins from every state. A
  // refused start falls back to disconnected, while a refused stop stays disconnecting.
  const Case cases[] = {
      {S::disconnected, Act::toggleWith, S::connecting, start},
      {S::disconnected, Act::toggleWithout, S::disconnected, none},
      {S::disconnected, Act::hostConnected, S::connected, none},
      {S::disconnected, Act::hostDisconnected, S::disconnected, none},
      {S::disconnected, Act::startRefused, S::disconnected, start},
      {S::connecting, Act::toggleWith, S::connecting, none},
      {S::connecting, Act::toggleWithout, S::connecting, none},
      {S::connecting, Act::hostConnected, S::connected, none},
      {S::connecting, Act::hostDisconnected, S::disconnected, none},
      {S::connected, Act::toggleWith, S::disconnecting, stop},
      {S::connected, Act::toggleWithout, S::disconnecting, stop},
      {S::connected, Act::hostConnected, S::connected, none},
      {S::connected, Act::hostDisconnected, S::disconnected, none},
      {S::disconnecting, Act::toggleWith, S::disconnecting, none},
      {S::disconnecting, Act::toggleWithout, S::disconnecting, none},
      {S::disconnecting, Act::hostConnected, S::connected, none},
      {S::disconnecting, Act::hostDisconnected, S::disconnected, none},
      {S::connected, Act::stopRefused, S::disconnecting, stop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(VornVpnKit::statusText(c.from).toStdString() + " act " + std::to_string(static_cast<int>(c.act)));
    // Each case starts from disconnected, reached through a host report so that no stop call is
    // recorded.
    if (kit.status() != S::disconnected) report(q("Disconnected"));
    // Refusals scripted by an earlier case must not leak into this one.
    answers.clear();
    reach(c.from);
    switch (c.act) {
      case Act::toggleWith:
        kit.toggleVpn(config());
        break;
      case Act::toggleWithout:
        kit.toggleVpn(std::nullopt);
        break;
      case Act::hostConnected:
        report(q("Connected"));
        break;
      case Act::hostDisconnected:
        report(q("Disconnected"));
        break;
      case Act::startRefused:
        answers.insert({q("startVpn"), MethodResponse::error(q("INVALID_CONFIG"), q("Missing vpnConfig"))});
        kit.toggleVpn(config());
        break;
      case Act::stopRefused:
        answers.insert({q("stopVpn"), MethodResponse::error(q("STOP"), q("no session"))});
        kit.toggleVpn(std::nullopt);
        break;
    }
    settle();
    EXPECT_EQ(kit.status(), c.to);
    // The host calls are compared in order, and the comparison also checks that no extra call was
    // made.
    EXPECT_EQ(methods(), c.host_calls);
  }
}

TEST_F(ScriptedHostTest, ARefusedStartEndsDisconnectedWithTwoErrorPairs) {
  struct Case {
    const char* name;
    std::optional<MethodResponse> answer;  // none: no handler on the host
    QJsonObject config;
    QString failure;
    bool reaches_host;
  };
  // A number where text is expected makes the kit fail before it sends anything to the host.
  QJsonObject bad_servers = config();
  bad_servers.insert(q("remote_dns_servers"), 53);
  const Case cases[] = {
      {"INVALID_CONFIG", MethodResponse::error(q("INVALID_CONFIG"), q("Missing vpnConfig")), config(),
       q("INVALID_CONFIG: Missing vpnConfig"), true},
      {"no host handler", std::nullopt, config(), q("没有实现方法 startVpn"), false},
      {"servers not a text", MethodResponse::success(true), bad_servers, q("remote_dns_servers 不是文本"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answers.clear();
    if (c.answer) answers.insert({q("startVpn"), *c.answer});
    // Each case gets a fresh bus. Only the "no host handler" case uses it, and on that bus the
    // host end has no handler on the channel.
    channels::MessageBus other_bus;
    channels::MethodChannel other_host{other_bus.host(), kChannel};
    ChannelMethodInvoker other_channel{other_bus.ui(), kChannel};
    // "no host handler" talks to a bus whose host end has nobody on the channel.
    ChannelMethodInvoker& used = c.answer ? channel : other_channel;
    VornVpnKit subject(used);
    Published seen(subject);
    // The log position marks where this case's error lines begin.
    const std::size_t from = log.lines().size();
    calls.clear();

    subject.toggleVpn(c.config);
    EXPECT_EQ(subject.status(), VpnStatus::connecting);
    ASSERT_TRUE(waitUntil([&] { return seen.events.size() >= 4; }));
    settle();
    // Two error pairs follow the return to disconnected: the inner start step's error comes first,
    // then the outer step's, and both carry the same failure text.
    EXPECT_EQ(seen.take(), (QStringList{q("status:connecting"), q("status:disconnected"),
                                        q("error:iOSStartError|") + c.failure, q("error:StartError|") + c.failure}));
    // Only INVALID_CONFIG reaches the recording host. The bad-servers case fails before sending,
    // and the other bus's calls are never recorded here.
    EXPECT_EQ(calls.size(), c.answer && c.reaches_host ? 1u : 0u);
    EXPECT_EQ(log.messagesSince(from, LogCollector::Level::error),
              (QStringList{q("[连接流程] _startVpnOnIOS: 失败: ") + c.failure, q("[连接流程] _startVpn: 失败: ") + c.failure}));
  }
}

TEST_F(ScriptedHostTest, AHostReportedStartFailurePublishesThePairWhileStillConnecting) {
  kit.toggleVpn(config());
  settle();
  // The value starts as connected, so the check proves the handler really ran and saw connecting.
  VpnStatus status_at_error = VpnStatus::connected;
  QObject::connect(&kit, &VornVpnKit::errorChanged, [&] { status_at_error = kit.status(); });
  report(q("Disconnected"), q("GenericCreateTunError"), q("Failed to create VPN manager"));
  // When the host reports a failure, the error is published while the status is still connecting,
  // and the switch to disconnected comes after it.
  EXPECT_EQ(status_at_error, VpnStatus::connecting);
  EXPECT_EQ(published.take(), (QStringList{q("status:connecting"), q("error:GenericCreateTunError|Failed to create VPN manager"),
                                           q("status:disconnected")}));
  EXPECT_TRUE(log.has(q("VPN Error: Type=GenericCreateTunError, Detail=Failed to create VPN manager")));
  // Only one of the two: the other prints as null.
  report(q("Disconnected"), std::nullopt, q("Invalid JSON"));
  EXPECT_EQ(published.take(), QStringList{q("error:none|Invalid JSON")});
  EXPECT_TRUE(log.has(q("VPN Error: Type=null, Detail=Invalid JSON")));
}

TEST_F(ScriptedHostTest, ConnectedClearsTheErrorBeforeAndAfterTheStatus) {
  kit.toggleVpn(config());
  settle();
  published.take();
  report(q("Connected"));
  // A Connected report clears the error both before and after the status change, so a listener
  // sees a clean error on either side of it.
  EXPECT_EQ(published.take(), (QStringList{q("error:none|none"), q("status:connected"), q("error:none|none")}));
  // The same status again notifies only through the pair.
  report(q("Connected"));
  EXPECT_EQ(published.take(), (QStringList{q("error:none|none"), q("error:none|none")}));
  // A state the UI does not know changes nothing but the pair.
  report(q("Reasserting"));
  EXPECT_EQ(published.take(), QStringList{q("error:none|none")});
  EXPECT_EQ(kit.status(), VpnStatus::connected);
}

TEST_F(ScriptedHostTest, TheConfigurationGoesAsJsonWithTheDnsServersAsAList) {
  struct Case {
    std::optional<QJsonValue> servers;
    QStringList list;
  };
  const Case cases[] = {
      {std::nullopt, {q("8.8.8.8"), q("1.1.1.1")}},
      {QJsonValue(QJsonValue::Null), {q("8.8.8.8"), q("1.1.1.1")}},
      {QJsonValue(q("")), {q("")}},
      {QJsonValue(q("9.9.9.9")), {q("9.9.9.9")}},
      {QJsonValue(q("1.1.1.1,,9.9.9.9 ")), {q("1.1.1.1"), q(""), q("9.9.9.9 ")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list.join(q("|")).toStdString());
    // Reporting disconnected lets each case start fresh, since the previous case left the kit
    // connecting.
    if (kit.status() != VpnStatus::disconnected) report(q("Disconnected"));
    calls.clear();
    QJsonObject given = config();
    if (c.servers) given.insert(q("remote_dns_servers"), *c.servers);
    kit.toggleVpn(given);
    settle();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_TRUE(calls[0].arguments.isMap());
    // The start call's argument map holds only vpnConfig.
    EXPECT_EQ(calls[0].arguments.toMap().size(), 1);
    const QJsonObject sent = sentConfig(0);
    QJsonObject expected = given;
    // The sent JSON is the given config, unchanged, plus the derived list under remoteDnsServers.
    expected.insert(q("remoteDnsServers"), QJsonArray::fromStringList(c.list));
    EXPECT_EQ(sent, expected);
  }
  // The configuration holds the node's auth text and the device identifier: no line shows them.
  for (const auto& line : log.lines()) {
    EXPECT_FALSE(line.message.contains(q("node-secret-77"))) << line.message.toStdString();
    EXPECT_FALSE(line.message.contains(q("DEVICE-ID-1"))) << line.message.toStdString();
  }
  EXPECT_TRUE(log.has(q("[连接流程] toggleVpn: 当前状态=VpnStatus.disconnected, params=有")));
  EXPECT_TRUE(log.has(q("[连接流程] _startVpnOnIOS: 完成，等待 Extension 连接回调")));
  EXPECT_TRUE(log.has(q("[连接流程] _startVpn: 完成")));
}

TEST_F(ScriptedHostTest, ARefusedStopKeepsDisconnectingUntilTheHostReports) {
  reach(VpnStatus::connected);
  answers.insert({q("stopVpn"), MethodResponse::error(q("STOP"), q("no session"))});
  kit.toggleVpn(std::nullopt);
  settle();
  EXPECT_EQ(kit.status(), VpnStatus::disconnecting);
  // A refused stop publishes a StopError whose detail is "code: message". The status stays
  // disconnecting until the host reports.
  EXPECT_EQ(published.take(), (QStringList{q("status:disconnecting"), q("error:StopError|STOP: no session")}));
  EXPECT_TRUE(log.has(q("停止VPN失败: STOP: no session")));
  ASSERT_EQ(calls.size(), 1u);
  // stopVpn is sent with null arguments.
  EXPECT_TRUE(calls[0].arguments.isNull());
  report(q("Disconnected"));
  EXPECT_EQ(kit.status(), VpnStatus::disconnected);
}

TEST_F(ScriptedHostTest, SwitchesGoToTheHostAndOnlyFailuresAreLogged) {
  kit.setFastestMode(true);
  kit.setClusterEnabled(false);
  settle();
  // These answers apply only to the second pair of calls. The first pair succeeded and must log
  // nothing.
  answers.insert({q("setClusterEnabled"), MethodResponse::not_implemented()});
  answers.insert({q("setFastestMode"), MethodResponse::error(q("E"), q("refused"))});
  kit.setClusterEnabled(true);
  kit.setFastestMode(false);
  settle();
  // Each switch becomes one host call with only {enabled}, in the order the switches were issued.
  ASSERT_EQ(calls.size(), 4u);
  const std::pair<const char*, bool> expected[] = {
      {"setFastestMode", true}, {"setClusterEnabled", false}, {"setClusterEnabled", true}, {"setFastestMode", false}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(calls[i].method, q(expected[i].first));
    EXPECT_EQ(calls[i].arguments.toMap().size(), 1);
    EXPECT_EQ(calls[i].arguments[q("enabled")], QCborValue(expected[i].second));
  }
  QStringList errors;
  for (const auto& line : log.lines()) {
    if (line.level == LogCollector::Level::error) errors.append(line.message);
  }
  // Only failures are logged. A missing method shows the not-implemented text, and an error shows
  // "code: message".
  EXPECT_EQ(errors, (QStringList{q("设置集群模式失败: 没有实现方法 setClusterEnabled"), q("设置 Fastest 模式失败: E: refused")}));
}

TEST_F(ScriptedHostTest, EveryHostCallIsLoggedAndAnsweredWithNull) {
  std::optional<MethodResponse> answer;
  QCborMap args;
  args.insert(q("x"), 1);
  // A method the kit does not handle is still answered with a bare success, and it is logged along
  // with its arguments.
  host.invoke_method(q("somethingElse"), args, [&](const MethodResponse& r) { answer = r; });
  ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, MethodResponse::success());
  EXPECT_TRUE(log.has(q("[连接流程] _handleMethodCall: 收到原生回调 method=somethingElse, args={x: 1}")));
  report(q("Disconnected"), q("VpnConfigParseFailed"), q("Invalid JSON"));
  EXPECT_TRUE(log.has(q("[连接流程] onVpnStateChanged: state=Disconnected, errorType=VpnConfigParseFailed, "
                        "errorDetail=Invalid JSON")));
  EXPECT_TRUE(log.has(q("[连接流程] initialize: 注册 method channel handler")));
  EXPECT_TRUE(log.has(q("[连接流程] initialize: 完成")));
}

// The host's own plugin and tunnel manager, over a scripted system tunnel.
class RealHostTest : public ::testing::Test {
 protected:
  RealHostTest() {
    // The real plugin is registered on the host end with fake preferences tied to the shared
    // world, before the kit's initialize.
    auto* registrar = registry.registrar_for(vpn_kit::VornVpnKitPlugin::kRegistrationName);
    vpn_kit::VornVpnKitPlugin::register_with(*registrar, std::make_shared<vpn_kit::testing::FakePreferences>(world));
    kit.initialize();
  }
  std::shared_ptr<vpn_kit::testing::FakeConfiguration> configuration() {
    // Each accessor holds the world's mutex, which guards the stored configurations, starts,
    // stops, and messages.
    std::lock_guard lock(world->mutex);
    // This returns null until the plugin has stored a configuration.
    return world->stored.empty() ? nullptr : world->stored.front();
  }
  std::size_t starts() {
    std::lock_guard lock(world->mutex);
    return world->starts.size();
  }
  int stops() {
    std::lock_guard lock(world->mutex);
    return world->stops;
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(world->mutex);
    return world->messages;
  }

  std::shared_ptr<vpn_kit::testing::World> world = std::make_shared<vpn_kit::testing::World>();
  UiWorld ui;
  channels::MessageBus bus;
  channels::PluginRegistry registry{bus.host()};
  ChannelMethodInvoker channel{bus.ui(), kChannel};
  VornVpnKit kit{channel};
  Published published{kit};
};

TEST_F(RealHostTest, ConnectSwitchAndDisconnect) {
  // This routes the user's switch settings to this kit.
  ui.useVpnSwitches(kit);
  auto user = ui.startUser();
  ASSERT_TRUE(user);

  kit.toggleVpn(config());
  ASSERT_TRUE(waitUntil([&] { return starts() == 1; }));
  {
    std::lock_guard lock(world->mutex);
    const auto& options = world->starts[0];
    EXPECT_EQ(std::get<std::string>(options.at("server_ip")), "203.0.113.7");
    EXPECT_EQ(std::get<std::int64_t>(options.at("server_port")), 4433);
    EXPECT_EQ(std::get<std::int64_t>(options.at("cc_rx")), 37500000);
    // With no DNS servers given, the defaults reach the tunnel both as comma-joined text and as an
    // array.
    EXPECT_EQ(std::get<std::string>(options.at("remote_dns_servers")), "8.8.8.8,1.1.1.1");
    EXPECT_EQ(std::get<std::vector<std::string>>(options.at("remote_dns_servers_array")),
              (std::vector<std::string>{"8.8.8.8", "1.1.1.1"}));
  }
  EXPECT_EQ(kit.status(), VpnStatus::connecting);
  // The provider is not connected yet: a switch does not reach it.
  user->setFastestMode(false);
  spin(30ms);
  EXPECT_TRUE(messages().empty());

  // Setting the system tunnel's status makes the host report it to the kit without any call from
  // the kit.
  world->set_status(*configuration(), vpn_kit::TunnelStatus::kConnected);
  ASSERT_TRUE(waitUntil([&] { return kit.status() == VpnStatus::connected; }));
  user->setFastestMode(true);
  user->setClusterEnabled(false);
  ASSERT_TRUE(waitUntil([&] { return messages().size() == 2; }));
  EXPECT_EQ(messages(), (std::vector<std::string>{"setFastestMode:true", "setClusterEnabled:false"}));

  kit.toggleVpn(std::nullopt);
  // The status turns to disconnecting as soon as toggleVpn returns, before the host acts.
  EXPECT_EQ(kit.status(), VpnStatus::disconnecting);
  ASSERT_TRUE(waitUntil([&] { return stops() == 1; }));
  world->set_status(*configuration(), vpn_kit::TunnelStatus::kDisconnected);
  ASSERT_TRUE(waitUntil([&] { return kit.status() == VpnStatus::disconnected; }));
  // Every status change that follows connecting is preceded by a cleared error pair.
  EXPECT_EQ(published.take(), (QStringList{q("status:connecting"), q("error:none|none"), q("status:connected"),
                                           q("error:none|none"), q("status:disconnecting"), q("error:none|none"),
                                           q("status:disconnected")}));
}

TEST_F(RealHostTest, ASystemRefusalEndsTheStartWithTheHostsError) {
  // The system refuses to start, and the host's refusal text becomes the error detail, with type
  // GenericCreateTunError.
  world->start_error = "权限被拒绝";
  kit.toggleVpn(config());
  ASSERT_TRUE(waitUntil([&] { return kit.status() == VpnStatus::disconnected; }));
  EXPECT_EQ(published.take(), (QStringList{q("status:connecting"), q("error:GenericCreateTunError|权限被拒绝"),
                                           q("status:disconnected")}));
}

TEST_F(RealHostTest, StopWithNothingRunningReportsDisconnected) {
  // Reach connected through a report the host sends on its own, then lose the tunnel.
  kit.toggleVpn(config());
  ASSERT_TRUE(waitUntil([&] { return starts() == 1; }));
  world->set_status(*configuration(), vpn_kit::TunnelStatus::kConnected);
  ASSERT_TRUE(waitUntil([&] { return kit.status() == VpnStatus::connected; }));
  // An invalid tunnel status reaches the kit as disconnected, and no stop call is sent.
  world->set_status(*configuration(), vpn_kit::TunnelStatus::kInvalid);
  ASSERT_TRUE(waitUntil([&] { return kit.status() == VpnStatus::disconnected; }));
  EXPECT_EQ(stops(), 0);
}

}  // namespace
}  // namespace vorn::ui::test
