/*
 * Exercises User inside a UiWorld of fakes: where the secure id and first install date come from,
 * and restoring or dropping the current node from its file. It also covers reconciling node lists
 * and favourites, settings read from storage or configuration, setters reaching VPN control, node
 * selection, and access from QML. restart() followed by startUser() stands for a new application
 * start over the same storage and keychain.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QQmlEngine>
#include <QRegularExpression>

#include "support/nodes.h"
#include "support/text.h"
#include "support/ui_world.h"
#include "support/wait.h"

namespace vorn::ui::test {
namespace {

using namespace std::chrono_literals;

class UserTest : public ::testing::Test {
 protected:
  // The settings directory is created first because the node file lives inside it.
  void writeNodeFile(const QByteArray& bytes) {
    ASSERT_TRUE(QDir().mkpath(world.settingsDir()));
    QFile f(world.nodeFile());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  void writeNodeFile(const vorn::VpnNode& n) { writeNodeFile(QByteArray::fromStdString(n.SerializeAsString())); }
  // A missing file and bytes that do not parse as a VpnNode both yield nullopt.
  std::optional<vorn::VpnNode> nodeInFile() {
    QFile f(world.nodeFile());
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    vorn::VpnNode n;
    const QByteArray bytes = f.readAll();
    if (!n.ParseFromArray(bytes.constData(), static_cast<int>(bytes.size()))) return std::nullopt;
    return n;
  }
  QStringList userLog() { return world.log().messages(q("USER")); }
  // A user whose restored node (if the file holds one) has arrived.
  std::unique_ptr<User> startWithNode() {
    auto user = world.startUser();
    EXPECT_TRUE(waitUntil([&] { return user->currentNodeWithReason().hasNode(); }));
    return user;
  }
  // The raw stored JSON value for a key, or nullopt when the key is absent.
  std::optional<QJsonValue> stored(const char* key) { return world.storage().read(q(key)); }

  UiWorld world;
};

TEST_F(UserTest, SecureIdComesFromTheKeychainOrIsMadeAndStored) {
  // The identifier must be upper-case hex with version digit 4 and a variant digit of 8, 9, A or
  // B.
  const QRegularExpression uuid(q("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$"));
  struct Case {
    const char* name;
    std::optional<QString> stored;
    std::optional<MethodReply> read_reply;
    bool refuse_writes;
    std::optional<QString> expected;  // none: a fresh identifier
    bool same_at_next_start;
  };
  // A lower-case stored id comes back upper case. An empty stored id and an unreadable keychain
  // both lead to a fresh id. When writes are refused, the fresh id is not kept, so the next start
  // differs.
  const Case cases[] = {
      {"first start", std::nullopt, std::nullopt, false, std::nullopt, true},
      {"stored", q("0F0E0D0C-AAAA-4BBB-8CCC-0123456789AB"), std::nullopt, false,
       q("0F0E0D0C-AAAA-4BBB-8CCC-0123456789AB"), true},
      {"stored in lower case", q("0f0e0d0c-aaaa-4bbb-8ccc-0123456789ab"), std::nullopt, false,
       q("0F0E0D0C-AAAA-4BBB-8CCC-0123456789AB"), true},
      {"empty", q(""), std::nullopt, false, std::nullopt, true},
      {"keychain unreadable", std::nullopt, MethodReply::notImplemented(), false, std::nullopt, true},
      {"keychain refuses the new identifier", std::nullopt, std::nullopt, true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UiWorld w;
    if (c.stored) w.keychain.setSecureId(*c.stored);
    w.keychain.readReply = c.read_reply;
    w.keychain.refuseWrites = c.refuse_writes;
    auto user = w.startUser();
    ASSERT_TRUE(user);
    // User::current() points at the live user and returns null once it is destroyed.
    EXPECT_EQ(User::current(), user.get());
    const QString id = user->secureId();
    EXPECT_TRUE(uuid.match(id).hasMatch()) << id.toStdString();
    if (c.expected) {
      EXPECT_EQ(id, *c.expected);
      // The log shows only the first eight characters of the id followed by "...".
      EXPECT_TRUE(w.log().has(q("从 PlatformUtils 获取到 SecureID: ") + id.left(8) + q("...")));
    } else {
      EXPECT_TRUE(w.log().has(q("macos 新安装，生成并写入 SecureID: ") + id.left(8) + q("...")));
      if (!c.refuse_writes) {
        EXPECT_EQ(w.keychain.secureId(), id);
      }
    }
    user.reset();
    EXPECT_EQ(User::current(), nullptr);

    // The read failure is cleared so the second start reads normally. An unchanged write count
    // then shows that a kept id is not written again.
    w.keychain.readReply.reset();
    const int writes = w.keychain.count(q("keychainWrite"));
    w.restart();
    auto again = w.startUser();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->secureId() == id, c.same_at_next_start);
    if (c.same_at_next_start) {
      EXPECT_EQ(w.keychain.count(q("keychainWrite")), writes);
    }
  }
}

// The first start stores an ISO date with milliseconds, within 60 s of now. A restart keeps it
// unchanged, and unparsable text is logged and replaced on the next start.
TEST_F(UserTest, FirstInstallDateIsStoredOnceAndAnUnreadableOneIsReplaced) {
  auto user = world.startUser();
  const auto first = world.storage().readString(q(User::kFirstInstallDateKey));
  ASSERT_TRUE(first);
  const QDateTime when = QDateTime::fromString(*first, Qt::ISODateWithMs);
  ASSERT_TRUE(when.isValid());
  EXPECT_LE(qAbs(when.secsTo(QDateTime::currentDateTime())), 60);
  EXPECT_TRUE(world.log().has(q("最终确定的应用首次安装日期: ") + when.toString(q("yyyy-MM-dd HH:mm:ss"))));

  user.reset();
  world.restart();
  user = world.startUser();
  EXPECT_EQ(world.storage().readString(q(User::kFirstInstallDateKey)), first);

  user.reset();
  (void)world.storage().write(q(User::kFirstInstallDateKey), q("not a date"));
  world.restart();
  user = world.startUser();
  EXPECT_TRUE(world.log().has(q("无法解析已保存的首次安装日期: not a date")));
  EXPECT_NE(world.storage().readString(q(User::kFirstInstallDateKey)), q("not a date"));
}

// The storage is never initialized, so create() returns its error text instead of a user.
TEST_F(UserTest, ConstructionNeedsAnOpenStore) {
  GlobalStorage closed;
  ApiState api(closed);
  NativePlatformBridge bridge(world.keychain);
  PlatformUtils platform(bridge);
  auto user = User::create(UserServices{closed, api, world.vpn, platform, world.nodeFile()});
  ASSERT_FALSE(user.has_value());
  EXPECT_EQ(user.error(), q("GlobalStorage 未初始化，请先调用 GlobalStorage.init(storageDir)"));
}

TEST_F(UserTest, TheNodeFileRestoresTheCurrentNodeOrIsDropped) {
  const vorn::VpnNode jp = node("JP1", "203.0.113.7", "Tokyo 1");
  struct Case {
    const char* name;
    std::optional<QByteArray> file;
    bool fastest;
    std::optional<NodeSelectionReason> reason;  // none: no current node
    bool file_left;
    QStringList log;  // the node file's lines, in order
  };
  const QString path = world.nodeFile();
  const QByteArray valid = QByteArray::fromStdString(jp.SerializeAsString());
  // A missing file logs nothing. Empty or damaged files are logged and deleted. A valid file is
  // kept, and the stored fastest-mode flag picks the reason: automatic when on, userSelection when
  // off.
  const Case cases[] = {
      {"missing", std::nullopt, true, std::nullopt, false, {}},
      {"empty", QByteArray(), true, std::nullopt, false, {q("VPN节点文件为空: ") + path}},
      {"damaged", QByteArray("\x0a\xff\x01", 3), true, std::nullopt, false,
       {q("从文件反序列化VPN节点时发生错误"), q("已删除损坏的VPN节点文件: ") + path}},
      {"valid, fastest mode", valid, true, NodeSelectionReason::automatic, true,
       {q("从缓存恢复节点: Tokyo 1 (JP1), 模式: fastest")}},
      {"valid, manual mode", valid, false, NodeSelectionReason::userSelection, true,
       {q("从缓存恢复节点: Tokyo 1 (JP1), 模式: 手动")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from its own file state, since the path is shared across cases.
    QFile::remove(path);
    if (c.file) writeNodeFile(*c.file);
    (void)world.storage().write(q(User::kFastestModeKey), c.fastest);
    world.restart();
    auto user = world.startUser();
    // Keeps only the user-log lines about the node file, in order.
    auto fileLines = [&] {
      QStringList lines;
      for (const QString& m : userLog()) {
        if (m.contains(q("节点文件")) || m.contains(q("VPN节点")) || m.startsWith(q("从缓存恢复节点"))) lines.append(m);
      }
      return lines;
    };
    // The file is read in the background; its lines come when it has been dealt with.
    if (c.log.isEmpty()) spin(100ms);
    EXPECT_TRUE(waitUntil([&] { return fileLines() == c.log; })) << fileLines().join(q(" | ")).toStdString();
    EXPECT_EQ(user->currentNodeWithReason().hasNode(), c.reason.has_value());
    if (c.reason) {
      EXPECT_TRUE(sameNode(*user->currentNodeWithReason().node, jp));
      EXPECT_EQ(user->currentNodeWithReason().reason, *c.reason);
    }
    EXPECT_EQ(QFile::exists(path), c.file_left);
  }
}

// A restored node that is absent from the new list leaves fastest mode on either way. Only when it
// was off are setFastestMode:1 sent and the fallback logged, and the current node itself is kept.
TEST_F(UserTest, ANodeGoneFromTheListTurnsFastestModeOnOnlyWhenItWasOff) {
  for (const bool fastest : {false, true}) {
    SCOPED_TRACE(fastest ? "fastest on" : "fastest off");
    writeNodeFile(node("JP1"));
    (void)world.storage().write(q(User::kFastestModeKey), fastest);
    world.restart();
    auto user = startWithNode();
    world.api().onVpnNodes(nodeList({{"US", {node("US1")}}}));
    EXPECT_TRUE(user->fastestMode());
    EXPECT_EQ(world.vpn.calls, fastest ? QStringList() : QStringList{q("setFastestMode:1")});
    EXPECT_EQ(world.log().has(q("手动模式下节点已从服务器列表消失，回退到 Fastest 模式")), !fastest);
    EXPECT_EQ(user->currentNodeWithReason().code(), q("JP1"));  // the node itself stays
  }
}

// The node is restored in manual mode. A list copy that differs only in speed test result is
// ignored. A copy with a new address replaces the current node, keeps its reason, and is written
// to the file asynchronously, with no call to VPN control.
TEST_F(UserTest, ANodeListWithNewDataForTheCurrentNodeReplacesIt) {
  vorn::VpnNode before = node("JP1", "203.0.113.7");
  before.set_speed_test_result("success,7,80");
  writeNodeFile(before);
  (void)world.storage().write(q(User::kFastestModeKey), false);
  world.restart();
  auto user = startWithNode();

  // Only the latency changed: nothing happens.
  vorn::VpnNode pinged = before;
  pinged.set_speed_test_result("success,9,20");
  world.api().onVpnNodes(nodeList({{"JP", {node("JP0"), pinged}}}));
  EXPECT_EQ(user->currentNodeWithReason().speedTestResult(), q("success,7,80"));
  EXPECT_FALSE(world.log().has(q("当前节点配置已更新（非 ping），同步数据...")));

  // A new address: the list's copy, same reason, and the file follows.
  vorn::VpnNode moved = pinged;
  moved.set_ip("198.51.100.9");
  world.api().onVpnNodes(nodeList({{"JP", {node("JP0"), moved}}}));
  EXPECT_EQ(user->currentNodeWithReason().ip(), q("198.51.100.9"));
  EXPECT_EQ(user->currentNodeWithReason().reason, NodeSelectionReason::userSelection);
  EXPECT_TRUE(world.log().has(q("当前节点配置已更新（非 ping），同步数据...")));
  ASSERT_TRUE(waitUntil([&] {
    const auto saved = nodeInFile();
    return saved && sameNode(*saved, moved);
  }));
  EXPECT_TRUE(world.vpn.calls.isEmpty());
}

// The list is already held when the user starts, so the restored node is updated to the list's
// address without a new list arriving.
TEST_F(UserTest, ARestoredNodeIsComparedWithTheHeldListAtOnce) {
  writeNodeFile(node("JP1", "203.0.113.7"));
  world.api().onVpnNodes(nodeList({{"JP", {node("JP1", "198.51.100.9")}}}));
  auto user = world.startUser();
  ASSERT_TRUE(waitUntil([&] { return user->currentNodeWithReason().ip() == q("198.51.100.9"); }));
}

// Favourites A, B and C meet a list holding B and D, so only B survives and the drop from 3 to 1
// is logged. A list that leaves the count unchanged logs nothing.
TEST_F(UserTest, FavouritesMissingFromTheListAreDropped) {
  auto user = world.startUser();
  for (const char* code : {"A", "B", "C"}) user->toggleFavoriteNode(q(code));
  world.api().onVpnNodes(nodeList({{"X", {node("B"), node("D")}}}));
  EXPECT_EQ(user->favoriteNodes(), QStringList{q("B")});
  EXPECT_EQ(user->favoriteNodeCodes(), QStringList{q("B")});
  EXPECT_TRUE(world.log().has(q("已清理无效的收藏节点：从 3 个减少到 1 个")));
  // A list that drops nothing writes and logs nothing.
  world.api().onVpnNodes(nodeList({{"X", {node("B")}}}));
  EXPECT_EQ(world.log().count(q("已清理无效的收藏节点：从 1 个减少到 1 个")), 0);
}

// The configuration's value drives smart routing and is never stored. Once the user sets it, a
// later configuration no longer changes it.
TEST_F(UserTest, TheConfigurationDecidesSmartRoutingUntilTheUserDoes) {
  auto user = world.startUser();
  vorn::ClientConfigResponse config;
  for (const bool smart : {false, true, false}) {
    config.set_smart_cn_vpn_mode(smart);
    world.api().onClientConfig(config);
    EXPECT_EQ(user->smartCnVpnMode(), smart);
  }
  EXPECT_FALSE(stored(User::kSmartCnVpnModeKey));  // the configuration's value is not stored
  EXPECT_TRUE(world.log().has(q("Config Signal Updated. SmartCNVPN Mode is now: false")));

  user->setSmartCnVpnMode(false);
  config.set_smart_cn_vpn_mode(true);
  world.api().onClientConfig(config);
  EXPECT_FALSE(user->smartCnVpnMode());
}

// The first start reads defaults, with smart routing taken from the cached configuration. After
// the setters and a restart, the stored values come back. The number 5 in the favourites array is
// skipped, and a stored 2 reads as UNSATISFIED.
TEST_F(UserTest, SettingsComeFromTheStoreOrTheHeldConfiguration) {
  vorn::ClientConfigResponse config;
  config.set_smart_cn_vpn_mode(false);
  world.api().onClientConfig(config);
  world.restart();  // the configuration now comes from its cache
  auto user = world.startUser();
  EXPECT_FALSE(user->smartCnVpnMode());
  EXPECT_TRUE(user->fastestMode());
  EXPECT_TRUE(user->clusterEnabled());
  EXPECT_FALSE(user->groupByRegions());
  EXPECT_EQ(user->favoriteNodeCodes(), std::nullopt);
  EXPECT_EQ(user->satisfactionStatus(), vorn::SATISFACTION_UNKNOWN);

  user->setSmartCnVpnMode(true);
  user->setFastestMode(false);
  user->setClusterEnabled(false);
  user->setGroupByRegions(true);
  (void)world.storage().write(q(User::kFavoritesKey), QJsonArray{q("A"), 5, q("B")});
  (void)world.storage().write(q(User::kSatisfactionStatusKey), 2);
  user.reset();
  world.restart();
  user = world.startUser();
  EXPECT_TRUE(user->smartCnVpnMode());
  EXPECT_FALSE(user->fastestMode());
  EXPECT_FALSE(user->clusterEnabled());
  EXPECT_TRUE(user->groupByRegions());
  EXPECT_EQ(user->favoriteNodes(), (QStringList{q("A"), q("B")}));
  EXPECT_EQ(user->satisfactionStatus(), vorn::UNSATISFIED);
  // An out-of-range integer, a string and a fraction each read as unknown. The value is read on
  // every call, so no restart is needed.
  for (const QJsonValue& odd : {QJsonValue(7), QJsonValue(q("1")), QJsonValue(1.5)}) {
    (void)world.storage().write(q(User::kSatisfactionStatusKey), odd);
    EXPECT_EQ(user->satisfactionStatus(), vorn::SATISFACTION_UNKNOWN);
  }
}

TEST_F(UserTest, SettersStoreTheirKeysAndTellVpnControlInOrder) {
  auto user = world.startUser();
  struct Case {
    const char* name;
    std::function<void(User&)> act;
    std::vector<std::pair<const char*, QJsonValue>> stored;
    QStringList calls;
    QStringList log;
  };
  // The cases share one user and run in order, so "favourite again" removes JP1. The smart routing
  // setter also stores the manual flag. Only the fastest and cluster setters call VPN control.
  const Case cases[] = {
      {"fastest off", [](User& u) { u.setFastestMode(false); }, {{User::kFastestModeKey, false}},
       {q("setFastestMode:0")}, {q("Fastest 模式: 禁用")}},
      {"fastest on", [](User& u) { u.setFastestMode(true); }, {{User::kFastestModeKey, true}},
       {q("setFastestMode:1")}, {q("Fastest 模式: 启用")}},
      {"cluster off", [](User& u) { u.setClusterEnabled(false); }, {{User::kClusterEnabledKey, false}},
       {q("setClusterEnabled:0")}, {q("集群模式: 禁用")}},
      {"global routing", [](User& u) { u.setSmartCnVpnMode(false); },
       {{User::kManualSmartRoutingKey, true}, {User::kSmartCnVpnModeKey, false}}, {}, {}},
      {"grouped", [](User& u) { u.setGroupByRegions(true); }, {{User::kGroupByRegionsKey, true}}, {}, {}},
      {"manual flag", [](User& u) { u.setHasManuallyChangedSmartRouting(); }, {{User::kManualSmartRoutingKey, true}},
       {}, {}},
      {"favourite", [](User& u) { u.toggleFavoriteNode(q("JP1")); }, {{User::kFavoritesKey, QJsonArray{q("JP1")}}},
       {}, {q("节点收藏状态已更新：JP1 - 已收藏")}},
      {"favourite again", [](User& u) { u.toggleFavoriteNode(q("JP1")); }, {{User::kFavoritesKey, QJsonArray{}}}, {},
       {q("节点收藏状态已更新：JP1 - 已取消收藏")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.vpn.calls.clear();
    const std::size_t before = world.log().lines().size();
    c.act(*user);
    for (const auto& [key, value] : c.stored) EXPECT_EQ(stored(key), value) << key;
    EXPECT_EQ(world.vpn.calls, c.calls);
    EXPECT_EQ(world.log().messagesSince(before), c.log);
  }
  EXPECT_TRUE(user->hasManuallyChangedSmartRouting());
  EXPECT_FALSE(user->isNodeFavorite(q("JP1")));
}

TEST_F(UserTest, SelectingANodeLeavesFastestModeAndKeepsTheNode) {
  auto user = world.startUser();
  std::vector<NodeWithReason> seen;
  QObject::connect(user.get(), &User::currentNodeWithReasonChanged, [&] { seen.push_back(user->currentNodeWithReason()); });
  const vorn::VpnNode jp = node("JP1", "203.0.113.7", "Tokyo 1");
  std::optional<Result<void, QString>> done;
  const std::size_t before = world.log().lines().size();
  // Selecting a node turns fastest mode off with one call and emits one change with userSelection.
  // It writes the node file and logs three lines in order.
  user->selectVpnNode(jp, [&](Result<void, QString> r) { done = r; });
  ASSERT_TRUE(waitUntil([&] { return done.has_value(); }));
  EXPECT_TRUE(done->has_value());
  EXPECT_FALSE(user->fastestMode());
  EXPECT_EQ(world.vpn.calls, QStringList{q("setFastestMode:0")});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].reason, NodeSelectionReason::userSelection);
  EXPECT_TRUE(sameNode(*nodeInFile(), jp));
  EXPECT_EQ(world.log().messagesSince(before), (QStringList{q("用户选择节点: Tokyo 1 (JP1)"), q("Fastest 模式: 禁用"),
                              q("节点已设置: Tokyo 1 (JP1), 来源: NodeSelectionReason.userSelection")}));
  // No log line carries the node's authentication text.
  for (const auto& line : world.log().lines()) EXPECT_FALSE(line.message.contains(q("secret-JP1")));
}

TEST_F(UserTest, ScreensReadAndChangeTheStateFromQml) {
  writeNodeFile(node("JP1", "203.0.113.7", "Tokyo 1"));
  auto user = startWithNode();
  QQmlEngine engine;
  // CppOwnership keeps the JavaScript engine from deleting a user that the unique_ptr owns.
  QJSEngine::setObjectOwnership(user.get(), QJSEngine::CppOwnership);
  engine.globalObject().setProperty(q("user"), engine.newQObject(user.get()));
  struct Case {
    const char* script;
    QVariant value;
  };
  // The auth property is expected to read as an empty QVariant. The assignment to groupByRegions
  // goes through the setter and reaches storage, as checked below.
  const Case cases[] = {
      {"user.fastestMode", true},
      {"user.currentNodeWithReason.hasNode", true},
      {"user.currentNodeWithReason.code", q("JP1")},
      {"user.currentNodeWithReason.name", q("Tokyo 1")},
      {"user.currentNodeWithReason.auth", QVariant()},
      {"user.toggleFavoriteNode('JP1'); user.favoriteNodes.length", 1},
      {"user.isNodeFavorite('JP1')", true},
      {"user.groupByRegions = true; user.groupByRegions", true},
  };
  for (const auto& c : cases) {
    const QJSValue value = engine.evaluate(q(c.script));
    ASSERT_FALSE(value.isError()) << c.script << ": " << value.toString().toStdString();
    EXPECT_EQ(value.toVariant(), c.value) << c.script;
  }
  EXPECT_EQ(world.storage().readBool(q(User::kGroupByRegionsKey)), true);
}

}  // namespace
}  // namespace vorn::ui::test
