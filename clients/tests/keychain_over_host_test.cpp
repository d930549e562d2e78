// User state and the keychain bridge over the host's own keychain channel: the UI end of a
// real message bus, the host's keychain plugin on the other end, and a store kept in a file
// so that a second start of the application finds what the first one wrote.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QTemporaryDir>

#include "support/file_keychain_store.h"
#include "support/text.h"
#include "support/ui_world.h"
#include "support/wait.h"
#include "vorn/channels/message_bus.h"
#include "vorn/host/native_platform_plugin.h"
#include "vorn_vpn_kit/channel_method_invoker.h"

namespace vorn::ui::test {
namespace {

constexpr std::string_view kService = "com.dorvex.vpn1";
constexpr std::string_view kAccount = "secure_id";

struct HostKeychain {
  QTemporaryDir dir;
  FileKeychainStore store{dir.filePath(q("keychain.json"))};
  channels::MessageBus bus;
  host::NativePlatformPlugin plugin{bus.host(), store};
  ChannelMethodInvoker channel{bus.ui(), QString::fromUtf8(NativePlatformBridge::kChannel)};
  UiWorld world{&channel};

  std::optional<std::string> stored() { return store.read(kService, kAccount); }
};

TEST(KeychainOverHost, SecureIdSurvivesRestartsThroughTheHostsKeychain) {
  const QRegularExpression uuid(q("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$"));
  struct Case {
    const char* name;
    std::optional<QByteArray> stored;
    int refuse_with;
    std::optional<QString> expected;  // none: a fresh identifier
    QStringList platform_log;         // the keychain rules' lines at the first start
  };
  const QString ok = q("从 Keychain 读取 SecureID 成功");
  const Case cases[] = {
      {"first start", std::nullopt, 0, std::nullopt, {q("SecureID 已写入 Keychain")}},
      {"stored", QByteArray("0F0E0D0C-AAAA-4BBB-8CCC-0123456789AB"), 0, q("0F0E0D0C-AAAA-4BBB-8CCC-0123456789AB"),
       {ok}},
      {"stored in lower case", QByteArray("0f0e0d0c-aaaa-4bbb-8ccc-0123456789ab"), 0,
       q("0F0E0D0C-AAAA-4BBB-8CCC-0123456789AB"), {q("Keychain SecureID 已标准化为大写"), ok}},
      {"empty", QByteArray(""), 0, std::nullopt, {q("SecureID 已写入 Keychain")}},
      // Bytes with no text form read as no item at all.
      {"not UTF-8", QByteArray("\xff\xfe\x41"), 0, std::nullopt, {q("SecureID 已写入 Keychain")}},
      {"writes refused", std::nullopt, -20, std::nullopt,
       {q("写入 Keychain 失败: KEYCHAIN_ERROR: Failed to write: OSStatus -20")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostKeychain k;
    if (c.stored) k.store.put(kService, kAccount, *c.stored);
    k.store.refuseWith = c.refuse_with;

    auto user = k.world.startUser();
    ASSERT_TRUE(user);
    const QString id = user->secureId();
    EXPECT_TRUE(uuid.match(id).hasMatch()) << id.toStdString();
    if (c.expected) {
      EXPECT_EQ(id, *c.expected);
    }
    EXPECT_EQ(k.world.log().messages(q("PLATFORM_UTILS")), c.platform_log);
    if (c.refuse_with == 0) {
      EXPECT_EQ(k.stored(), id.toStdString());
    } else {
      EXPECT_EQ(k.stored(), std::nullopt);
    }
    user.reset();

    // The next run reads what this one left and writes nothing when it was kept.
    const int writes = k.store.writes();
    k.store.refuseWith = 0;
    k.world.restart();
    auto again = k.world.startUser();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->secureId() == id, c.refuse_with == 0);
    if (c.refuse_with == 0) {
      EXPECT_EQ(k.store.writes(), writes);
    }
  }
}

TEST(KeychainOverHost, BridgeCallsMatchWhatTheHostAccepts) {
  HostKeychain k;
  NativePlatformBridge bridge(k.channel);
  auto written = awaitValue<Result<void, QString>>([&](auto done) { bridge.keychainWrite(q("ABC-1"), done); });
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->has_value());
  EXPECT_EQ(k.stored(), "ABC-1");
  auto read = awaitValue<Result<std::optional<QString>, QString>>([&](auto done) { bridge.keychainRead(done); });
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ(**read, q("ABC-1"));
}

}  // namespace
}  // namespace vorn::ui::test
