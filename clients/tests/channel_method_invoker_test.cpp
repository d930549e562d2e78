#include "vorn_vpn_kit/channel_method_invoker.h"

#include <gtest/gtest.h>

#include <QCborArray>
#include <QCborMap>
#include <QCoreApplication>
#include <QThread>
#include <QVariantList>
#include <QVariantMap>

#include "support/text.h"
#include "support/wait.h"
#include "vorn/channels/message_bus.h"
#include "vorn/channels/method_channel.h"

namespace vorn::ui::test {
namespace {

using channels::MethodCall;
using channels::MethodResponse;

const QString kChannel = q("test.vornvpn/channel");

// The host's end of one channel, answering each method as scripted.
struct Host {
  channels::MessageBus bus;
  channels::MethodChannel channel{bus.host(), kChannel};
  std::vector<MethodCall> calls;
  Host() {
    channel.set_method_call_handler([this](const MethodCall& call) {
      calls.push_back(call);
      if (call.method == QLatin1String("value")) {
        QCborMap map;
        map.insert(q("list"), QCborArray{1, q("x"), true, QCborValue(QCborValue::Null)});
        map.insert(q("rate"), 2.5);
        return MethodResponse::success(map);
      }
      if (call.method == QLatin1String("text")) return MethodResponse::success(q("ABC"));
      if (call.method == QLatin1String("nothing")) return MethodResponse::success();
      if (call.method == QLatin1String("fail")) return MethodResponse::error(q("INVALID_ARGS"), q("Expected key"));
      return MethodResponse::not_implemented();
    });
  }
};

MethodReply invoke(ChannelMethodInvoker& invoker, const QString& method, const QVariant& arguments = {}) {
  bool returned = false;
  std::optional<MethodReply> reply;
  invoker.invokeMethod(method, arguments, [&](MethodReply r) {
    EXPECT_TRUE(returned) << "a reply inside the call";
    EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
    reply = std::move(r);
  });
  returned = true;
  EXPECT_TRUE(waitUntil([&] { return reply.has_value(); }));
  return reply.value_or(MethodReply::error(q("NO_REPLY"), {}));
}

TEST(ChannelMethodInvoker, RepliesMapOntoTheUiCoresThreeKinds) {
  Host host;
  ChannelMethodInvoker invoker(host.bus.ui(), kChannel);
  EXPECT_EQ(invoker.channelName(), kChannel);

  const MethodReply value = invoke(invoker, q("value"));
  ASSERT_TRUE(value.ok());
  const QVariantMap map = value.value.toMap();
  EXPECT_EQ(map.value(q("rate")).toDouble(), 2.5);
  const QVariantList list = map.value(q("list")).toList();
  ASSERT_EQ(list.size(), 4);
  EXPECT_EQ(list[0].toLongLong(), 1);
  EXPECT_EQ(list[1].toString(), q("x"));
  EXPECT_EQ(list[2].toBool(), true);

  EXPECT_EQ(invoke(invoker, q("text")).value, QVariant(q("ABC")));
  // A null result is no value at all, as the bridge tests for none.
  const MethodReply nothing = invoke(invoker, q("nothing"));
  EXPECT_TRUE(nothing.ok());
  EXPECT_FALSE(nothing.value.isValid());

  const MethodReply failed = invoke(invoker, q("fail"));
  EXPECT_EQ(failed.kind, MethodReply::Kind::error);
  EXPECT_EQ(failed.failureText(q("fail")), q("INVALID_ARGS: Expected key"));

  EXPECT_EQ(invoke(invoker, q("unknown")).kind, MethodReply::Kind::notImplemented);
  ChannelMethodInvoker elsewhere(host.bus.ui(), q("test.vornvpn/no-handler"));
  EXPECT_EQ(invoke(elsewhere, q("value")).kind, MethodReply::Kind::notImplemented);
}

TEST(ChannelMethodInvoker, ArgumentsKeepTheirKinds) {
  Host host;
  ChannelMethodInvoker invoker(host.bus.ui(), kChannel);
  invoke(invoker, q("nothing"), QVariantMap{{q("vpnConfig"), q("{}")}, {q("enabled"), true}, {q("port"), 443}});
  invoke(invoker, q("nothing"));
  ASSERT_EQ(host.calls.size(), 2u);
  const QCborValue& args = host.calls[0].arguments;
  ASSERT_TRUE(args.isMap());
  EXPECT_TRUE(args[q("vpnConfig")].isString());
  EXPECT_TRUE(args[q("enabled")].isBool());
  EXPECT_TRUE(args[q("port")].isInteger());
  EXPECT_TRUE(host.calls[1].arguments.isNull());
}

TEST(ChannelMethodInvoker, AReplyToAnInvokerThatIsGoneIsDropped) {
  Host host;
  bool called = false;
  {
    ChannelMethodInvoker invoker(host.bus.ui(), kChannel);
    invoker.invokeMethod(q("text"), {}, [&](MethodReply) { called = true; });
  }
  spin(std::chrono::milliseconds(50));
  EXPECT_EQ(host.calls.size(), 1u);
  EXPECT_FALSE(called);
}

TEST(ChannelMethodInvoker, HostCallsGetTheHandlersValueOrNull) {
  Host host;
  ChannelMethodInvoker invoker(host.bus.ui(), kChannel);
  std::vector<std::pair<QString, QVariant>> seen;
  invoker.setMethodCallHandler([&](const QString& method, const QVariant& arguments) -> QVariant {
    seen.emplace_back(method, arguments);
    if (method == QLatin1String("echo")) return arguments.toMap().value(q("state"));
    return {};
  });
  auto call = [&](const QString& method, const QCborValue& arguments) {
    std::optional<MethodResponse> response;
    host.channel.invoke_method(method, arguments, [&](const MethodResponse& r) { response = r; });
    EXPECT_TRUE(waitUntil([&] { return response.has_value(); }));
    return response.value_or(MethodResponse::error(q("NO_REPLY"), {}));
  };
  QCborMap state;
  state.insert(q("state"), q("Connected"));
  EXPECT_EQ(call(q("echo"), state), MethodResponse::success(q("Connected")));
  EXPECT_EQ(call(q("anything"), QCborValue(QCborValue::Null)), MethodResponse::success());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].second.toMap().value(q("state")).toString(), q("Connected"));
  EXPECT_FALSE(seen[1].second.isValid());

  invoker.setMethodCallHandler({});
  EXPECT_EQ(call(q("echo"), state), MethodResponse::not_implemented());
}

}  // namespace
}  // namespace vorn::ui::test
