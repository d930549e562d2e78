/*
 * Tests NativePlatformPlugin's keychain methods against an in-memory store. The fixture wires the
 * plugin to the bus's host side and a MemoryKeychain whose items and refusal status the tests set
 * and inspect directly. The cases cover argument checking, one item per service and account with
 * the last write winning, and data that is not UTF-8 reading as null. They also cover a refused
 * write reported with its status, an unencodable value, and calls arriving over the channel from
 * the UI side.
 */
#include "vorn/host/native_platform_plugin.h"

#include <gtest/gtest.h>

#include <map>

#include <QCborArray>
#include <QCborMap>

#include "vorn/channels/message_bus.h"
#include "vorn/channels/testing/qt_test.h"

namespace vorn::host {
namespace {

using channels::MethodCall;
using channels::MethodResponse;

// Holds items in memory; a write can be made to fail with a given status.
class MemoryKeychain : public KeychainStore {
 public:
  std::optional<std::string> read(std::string_view service, std::string_view account) override {
    auto found = items.find({std::string(service), std::string(account)});
    if (found == items.end()) return std::nullopt;
    return found->second;
  }
  Result<void, int> write(std::string_view service, std::string_view account,
                          std::string_view data) override {
    // A nonzero refuse_with returns before storing, so a refused write leaves items unchanged; the
    // test at the end of the refusal case relies on this.
    if (refuse_with != 0) return err(refuse_with);
    // Writing the same service and account again overwrites, so the map keeps one entry per pair.
    items[{std::string(service), std::string(account)}] = std::string(data);
    return {};
  }

  std::map<std::pair<std::string, std::string>, std::string> items;
  // Zero accepts every write; any other value is returned as the write's error.
  int refuse_with = 0;
};

// Keys and values are any CBOR values, so the tests can build maps with non-text keys or values.
QCborValue args(std::initializer_list<std::pair<QCborValue, QCborValue>> entries) {
  QCborMap map;
  for (const auto& [k, v] : entries) map.insert(k, v);
  return map;
}

const QCborValue kKey(QStringLiteral("secure_id"));
const QCborValue kService(QStringLiteral("com.dorvex.vpn1"));
const QCborValue kValue(QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"));

class NativePlatformPluginTest : public ::testing::Test {
 protected:
  MethodResponse call(const char* method, const QCborValue& arguments) {
    return plugin.handle(MethodCall{QString::fromUtf8(method), arguments});
  }

  channels::MessageBus bus;
  MemoryKeychain keychain;
  // Declared after bus and keychain, so both exist before the plugin is built from them.
  NativePlatformPlugin plugin{bus.host(), keychain};
};

TEST_F(NativePlatformPluginTest, ArgumentsMustBeAMapOfTexts) {
  const auto read_error = MethodResponse::error(QStringLiteral("INVALID_ARGS"),
                                                QStringLiteral("Expected key and service"));
  const auto write_error = MethodResponse::error(QStringLiteral("INVALID_ARGS"),
                                                 QStringLiteral("Expected key, value and service"));
  struct Case {
    const char* name;
    const char* method;
    QCborValue arguments;
    bool accepted;
  };
  // Extra keys are accepted only when both the key and the value are text; any non-text entry
  // rejects the whole map.
  const Case cases[] = {
      {"no map", "keychainRead", QCborValue(QCborValue::Null), false},
      {"a list", "keychainRead", QCborValue(QCborArray{QCborValue(kKey), QCborValue(kService)}), false},
      {"no service", "keychainRead", args({{QStringLiteral("key"), kKey}}), false},
      {"extra text", "keychainRead",
       args({{QStringLiteral("key"), kKey}, {QStringLiteral("service"), kService},
             {QStringLiteral("extra"), QStringLiteral("x")}}),
       true},
      {"extra non-text value", "keychainRead",
       args({{QStringLiteral("key"), kKey}, {QStringLiteral("service"), kService},
             {QStringLiteral("extra"), 1}}),
       false},
      {"non-text key", "keychainRead",
       args({{QStringLiteral("key"), kKey}, {QStringLiteral("service"), kService}, {7, kKey}}),
       false},
      {"value is a number", "keychainWrite",
       args({{QStringLiteral("key"), kKey}, {QStringLiteral("value"), 42},
             {QStringLiteral("service"), kService}}),
       false},
      {"no value", "keychainWrite",
       args({{QStringLiteral("key"), kKey}, {QStringLiteral("service"), kService}}), false},
      {"write", "keychainWrite",
       args({{QStringLiteral("key"), kKey}, {QStringLiteral("value"), kValue},
             {QStringLiteral("service"), kService}}),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = call(c.method, c.arguments);
    if (c.accepted) {
      EXPECT_TRUE(response.is_success());
    } else {
      // Rejections differ by method: a read names key and service, while a write also names value.
      EXPECT_EQ(response, std::string_view(c.method) == "keychainRead" ? read_error : write_error);
    }
  }
}

TEST_F(NativePlatformPluginTest, ReadsWhatWasWrittenLastAndNullWhenThereIsNothing) {
  const auto read_args = args({{QStringLiteral("key"), kKey}, {QStringLiteral("service"), kService}});
  // With nothing stored, a read succeeds with no value.
  EXPECT_EQ(call("keychainRead", read_args), MethodResponse::success());
  // The second value is non-ASCII, so the read-back checks the UTF-8 round trip.
  for (const char* value : {"first", "第二"}) {
    EXPECT_EQ(call("keychainWrite", args({{QStringLiteral("key"), kKey},
                                          {QStringLiteral("value"), QString::fromUtf8(value)},
                                          {QStringLiteral("service"), kService}})),
              MethodResponse::success());
  }
  // Both writes used the same service and account, so only one item exists.
  EXPECT_EQ(keychain.items.size(), 1u);
  EXPECT_EQ(call("keychainRead", read_args),
            MethodResponse::success(QCborValue(QString::fromUtf8("第二"))));
  // Another service is another item.
  EXPECT_EQ(call("keychainRead", args({{QStringLiteral("key"), kKey},
                                       {QStringLiteral("service"), QStringLiteral("other")}})),
            MethodResponse::success());
}

TEST_F(NativePlatformPluginTest, DataThatIsNotUtf8ReadsAsNull) {
  // The bytes are put straight into the store, bypassing the plugin, since a write through it only
  // stores encodable text.
  keychain.items[{"com.dorvex.vpn1", "secure_id"}] = "\xff\xfe";
  EXPECT_EQ(call("keychainRead", args({{QStringLiteral("key"), kKey}, {QStringLiteral("service"), kService}})),
            MethodResponse::success());
}

TEST_F(NativePlatformPluginTest, RefusedAndUnencodableWritesAreErrors) {
  // The status appears unchanged in the message, as "OSStatus -20".
  keychain.refuse_with = -20;
  EXPECT_EQ(call("keychainWrite", args({{QStringLiteral("key"), kKey},
                                        {QStringLiteral("value"), kValue},
                                        {QStringLiteral("service"), kService}})),
            MethodResponse::error(QStringLiteral("KEYCHAIN_ERROR"),
                                  QStringLiteral("Failed to write: OSStatus -20")));
  keychain.refuse_with = 0;
  // A lone high surrogate has no UTF-8 encoding, so the plugin rejects the value before it reaches
  // the store.
  const QString lone_surrogate(QChar(0xD800));
  EXPECT_EQ(call("keychainWrite", args({{QStringLiteral("key"), kKey},
                                        {QStringLiteral("value"), lone_surrogate},
                                        {QStringLiteral("service"), kService}})),
            MethodResponse::error(QStringLiteral("ENCODE_ERROR"),
                                  QStringLiteral("Failed to encode value")));
  // Neither the refused nor the unencodable write left an item.
  EXPECT_TRUE(keychain.items.empty());
}

TEST_F(NativePlatformPluginTest, AnswersOverItsChannelAndKnowsNoOtherMethod) {
  // The UI side of the same bus, on the plugin's own channel name.
  channels::MethodChannel ui(bus.ui(), NativePlatformPlugin::kChannelName);
  std::vector<MethodResponse> answers;
  auto record = [&](const MethodResponse& r) { answers.push_back(r); };
  ui.invoke_method(QStringLiteral("keychainWrite"),
                   args({{QStringLiteral("key"), kKey}, {QStringLiteral("value"), kValue},
                         {QStringLiteral("service"), kService}}),
                   record);
  ui.invoke_method(QStringLiteral("keychainRead"),
                   args({{QStringLiteral("key"), kKey}, {QStringLiteral("service"), kService}}), record);
  ui.invoke_method(QStringLiteral("keychainDelete"), QCborValue(QCborValue::Null), record);
  // The answers are checked only after drain(bus) has processed the queued calls.
  channels::testing::drain(bus);
  ASSERT_EQ(answers.size(), 3u);
  // Answers are checked in the order the calls were made.
  EXPECT_EQ(answers[0], MethodResponse::success());
  EXPECT_EQ(answers[1], MethodResponse::success(kValue));
  EXPECT_TRUE(answers[2].is_not_implemented());
}

}  // namespace
}  // namespace vorn::host
