/*
 * Tests how PlatformUtils reads and writes the secure identifier through NativePlatformBridge,
 * with a fake keychain channel behind it and the log captured. Each case builds a fresh Keychain
 * and sets what the channel holds and how it answers. It then reads once and compares the result,
 * what the channel stores afterwards and the PLATFORM_UTILS log lines in order.
 */
#include <gtest/gtest.h>

#include <QVariantMap>

#include "services/native_platform_bridge.h"
#include "services/platform_utils.h"
#include "support/fake_keychain_channel.h"
#include "support/log_capture.h"
#include "support/text.h"
#include "support/wait.h"

namespace vorn::ui::test {
namespace {

struct Keychain {
  FakeKeychainChannel channel;
  // Members are built in declaration order, so the channel exists before the bridge that is built
  // on it, and the bridge exists before the utils.
  NativePlatformBridge bridge{channel};
  PlatformUtils utils{bridge};
  LogCapture log;

  // Turns the callback into a plain call. If the wait gives up, it records a failure and returns
  // whatever id holds then, which is no value when the callback never ran.
  std::optional<QString> secureId() {
    bool finished = false;
    std::optional<QString> id;
    utils.getSecureId([&](std::optional<QString> got) {
      id = std::move(got);
      finished = true;
    });
    EXPECT_TRUE(waitUntil([&] { return finished; }));
    return id;
  }
};

TEST(PlatformUtils, SecureIdIsReadInUpperCaseAndRepairedOnce) {
  const QString ok = q("从 Keychain 读取 SecureID 成功");
  const QString repaired = q("Keychain SecureID 已标准化为大写");
  struct Case {
    const char* name;
    std::optional<QString> stored;
    std::optional<MethodReply> read_reply;
    bool refuse_writes;
    std::optional<QString> result;
    std::optional<QString> stored_after;
    QStringList log;
  };
  // An empty stored id gives no result and no log line. A lower-case id comes back upper-cased and
  // is written back, with the repair logged before the success line. If that write is refused, the
  // caller still gets the upper-case id while the channel keeps the old one. A channel error, a
  // missing handler or a non-text reply gives no id, one log line naming the cause, and no write.
  const Case cases[] = {
      {"nothing stored", std::nullopt, std::nullopt, false, std::nullopt, std::nullopt, {}},
      {"empty", q(""), std::nullopt, false, std::nullopt, q(""), {}},
      {"upper case", q("ABCD-12"), std::nullopt, false, q("ABCD-12"), q("ABCD-12"), {ok}},
      {"lower case", q("abcd-12"), std::nullopt, false, q("ABCD-12"), q("ABCD-12"), {repaired, ok}},
      {"lower case, write refused", q("abcd-12"), std::nullopt, true, q("ABCD-12"), q("abcd-12"),
       {q("写入 Keychain 失败: KEYCHAIN_ERROR: Failed to write: OSStatus -61"), ok}},
      {"channel error", q("ABCD"), MethodReply::error(q("INVALID_ARGS"), q("Expected key and service")), false,
       std::nullopt, q("ABCD"), {q("从 Keychain 获取 SecureID 失败: INVALID_ARGS: Expected key and service")}},
      {"no handler", q("ABCD"), MethodReply::notImplemented(), false, std::nullopt, q("ABCD"),
       {q("从 Keychain 获取 SecureID 失败: 没有实现方法 keychainRead")}},
      {"reply of another type", q("ABCD"), MethodReply::success(42), false, std::nullopt, q("ABCD"),
       {q("从 Keychain 获取 SecureID 失败: keychainRead 的回复不是文本")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Keychain k;
    if (c.stored) k.channel.setSecureId(*c.stored);
    k.channel.readReply = c.read_reply;
    k.channel.refuseWrites = c.refuse_writes;
    EXPECT_EQ(k.secureId(), c.result);
    EXPECT_EQ(k.channel.secureId(), c.stored_after);
    EXPECT_EQ(k.log.messages(q("PLATFORM_UTILS")), c.log);
  }
}

// The first read stores ABCD, so the second finds it already in upper case and writes nothing: one
// keychainWrite in all.
TEST(PlatformUtils, ARepairedIdentifierIsNotRewrittenAgain) {
  Keychain k;
  k.channel.setSecureId(q("abcd"));
  EXPECT_EQ(k.secureId(), q("ABCD"));
  EXPECT_EQ(k.secureId(), q("ABCD"));
  EXPECT_EQ(k.channel.count(q("keychainWrite")), 1);
}

// The write upper-cases the id before storing it. Exactly two calls are made, because the write
// reads nothing back and the read needs no repair.
TEST(PlatformUtils, CallsCarryTheItemOfTheSecureIdentifier) {
  Keychain k;
  bool written = false;
  k.utils.writeSecureIdToKeychain(q("new-id"), [&] { written = true; });
  ASSERT_TRUE(waitUntil([&] { return written; }));
  EXPECT_EQ(k.secureId(), q("NEW-ID"));
  ASSERT_EQ(k.channel.calls().size(), 2u);
  EXPECT_EQ(k.channel.calls()[0].method, q("keychainWrite"));
  EXPECT_EQ(k.channel.calls()[0].arguments.toMap(),
            (QVariantMap{{q("key"), q("secure_id")}, {q("value"), q("NEW-ID")}, {q("service"), q("com.dorvex.vpn1")}}));
  EXPECT_EQ(k.channel.calls()[1].method, q("keychainRead"));
  EXPECT_EQ(k.channel.calls()[1].arguments.toMap(),
            (QVariantMap{{q("key"), q("secure_id")}, {q("service"), q("com.dorvex.vpn1")}}));
  EXPECT_TRUE(k.log.has(q("SecureID 已写入 Keychain")));
}

// The done callback runs although the write was refused; the failure shows only in the log, and
// nothing is stored.
TEST(PlatformUtils, ARefusedWriteIsLoggedAndNotPassedOn) {
  Keychain k;
  k.channel.refuseWrites = true;
  bool written = false;
  k.utils.writeSecureIdToKeychain(q("id"), [&] { written = true; });
  ASSERT_TRUE(waitUntil([&] { return written; }));
  EXPECT_EQ(k.log.messages(q("PLATFORM_UTILS")),
            QStringList{q("写入 Keychain 失败: KEYCHAIN_ERROR: Failed to write: OSStatus -61")});
  EXPECT_EQ(k.channel.secureId(), std::nullopt);
}

}  // namespace
}  // namespace vorn::ui::test
