/*
 * Tests MessageBus delivery between its host and ui messengers. Calls and answers are delivered
 * later through the Qt event loop, never inside the sending call, and in the order they were
 * posted from either side. A call with no live handler is answered as not implemented. A reply
 * function takes effect only on its first use, delivers on the thread running the event loop, and
 * does nothing once the bus is gone.
 */
#include "vorn/channels/message_bus.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QThread>

#include "vorn/channels/method_channel.h"
#include "vorn/channels/testing/qt_test.h"

namespace vorn::channels {
namespace {

using testing::drain;

TEST(MessageBus, AnswersArriveLaterNeverInsideTheCall) {
  MessageBus bus;
  MethodChannel host(bus.host(), QStringLiteral("c"));
  MethodChannel ui(bus.ui(), QStringLiteral("c"));
  bool handled = false;
  host.set_method_call_handler([&](const MethodCall& call) {
    handled = true;
    return MethodResponse::success(QCborValue(call.method));
  });
  std::vector<MethodResponse> answers;
  ui.invoke_method(QStringLiteral("ping"), QCborValue(QCborValue::Null),
                   [&](const MethodResponse& r) { answers.push_back(r); });
  // invoke_method has returned without running the host's handler.
  EXPECT_FALSE(handled);
  QCoreApplication::processEvents();  // at most the call itself
  EXPECT_TRUE(handled);
  // The answer is posted only after the handler runs, so a further drain is needed to deliver it.
  drain(bus);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], MethodResponse::success(QCborValue(QStringLiteral("ping"))));
}

// A handler that calls the other side before it answers: the other side sees that call before
// the answer to its own.
TEST(MessageBus, ACallPostedBeforeAnAnswerArrivesFirst) {
  MessageBus bus;
  MethodChannel host(bus.host(), QStringLiteral("kit"));
  MethodChannel ui(bus.ui(), QStringLiteral("kit"));
  std::vector<std::string> seen;
  host.set_method_call_handler([&](const MethodCall&) {
    host.invoke_method(QStringLiteral("onVpnStateChanged"));
    return MethodResponse::success(QCborValue(true));
  });
  ui.set_method_call_handler([&](const MethodCall& call) {
    seen.push_back(call.method.toStdString());
    return MethodResponse::success();
  });
  ui.invoke_method(QStringLiteral("startVpn"), QCborValue(QCborValue::Null),
                   [&](const MethodResponse&) { seen.push_back("reply to startVpn"); });
  drain(bus);
  // The host's call is posted from inside its handler, before the handler's return value is posted
  // as the answer, so ui sees the call first.
  EXPECT_EQ(seen, (std::vector<std::string>{"onVpnStateChanged", "reply to startVpn"}));
}

TEST(MessageBus, CallsWithoutAHandlerAreNotImplemented) {
  MessageBus bus;
  MethodChannel ui(bus.ui(), QStringLiteral("nobody"));
  std::vector<MethodResponse> answers;
  auto record = [&](const MethodResponse& r) { answers.push_back(r); };
  ui.invoke_method(QStringLiteral("m"), QCborValue(QCborValue::Null), record);
  {
    // This channel sets a handler and is destroyed at once. The second call checks that the
    // handler does not outlive its channel.
    MethodChannel gone(bus.host(), QStringLiteral("nobody"));
    gone.set_method_call_handler([](const MethodCall&) { return MethodResponse::success(); });
  }
  ui.invoke_method(QStringLiteral("m"), QCborValue(QCborValue::Null), record);
  drain(bus);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[0].is_not_implemented());
  EXPECT_TRUE(answers[1].is_not_implemented());
}

TEST(MessageBus, OrderHoldsForMessagesFromBothSides) {
  MessageBus bus;
  std::vector<std::string> order;
  bus.host().set_message_handler(QStringLiteral("c"), [&](const QByteArray& m, BinaryReply) {
    order.push_back("host got " + m.toStdString());
  });
  bus.ui().set_message_handler(QStringLiteral("c"), [&](const QByteArray& m, BinaryReply) {
    order.push_back("ui got " + m.toStdString());
  });
  bus.ui().send(QStringLiteral("c"), "1");
  bus.host().send(QStringLiteral("c"), "2");
  bus.ui().send(QStringLiteral("c"), "3");
  drain(bus);
  // Sends in both directions share one order: ui, host, ui arrive as 1, 2, 3.
  EXPECT_EQ(order, (std::vector<std::string>{"host got 1", "ui got 2", "host got 3"}));
}

TEST(MessageBus, AnAnswerCountsOnceAndMayComeFromAnotherThread) {
  MessageBus bus;
  // A copy of the reply function is kept past the handler, so it can be answered later.
  BinaryReply held;
  bus.host().set_message_handler(QStringLiteral("c"),
                                 [&](const QByteArray&, BinaryReply reply) { held = reply; });
  std::vector<QByteArray> answers;
  Qt::HANDLE answered_on = nullptr;
  bus.ui().send(QStringLiteral("c"), "q", [&](const QByteArray& a) {
    answers.push_back(a);
    answered_on = QThread::currentThreadId();
  });
  drain(bus);
  ASSERT_TRUE(held);
  // Both answers come from a worker thread, yet only "first" reaches the callback. It runs on the
  // test thread during the second drain.
  std::thread worker([&] {
    held("first");
    held("second");
  });
  worker.join();
  drain(bus);
  EXPECT_EQ(answers, (std::vector<QByteArray>{"first"}));
  EXPECT_EQ(answered_on, QThread::currentThreadId());
}

// The bus is destroyed while a reply function still refers to it.
TEST(MessageBus, AnswersAfterTheBusIsGoneAreDropped) {
  BinaryReply held;
  bool answered = false;
  {
    MessageBus bus;
    bus.host().set_message_handler(QStringLiteral("c"),
                                   [&](const QByteArray&, BinaryReply reply) { held = reply; });
    bus.ui().send(QStringLiteral("c"), "q", [&](const QByteArray&) { answered = true; });
    bus.ui().send(QStringLiteral("c"), "never delivered");
    QCoreApplication::processEvents();
    ASSERT_TRUE(held);
  }
  // Answering after the bus is gone must reach neither the callback nor a destroyed bus.
  held("late");
  QCoreApplication::processEvents();
  EXPECT_FALSE(answered);
}

}  // namespace
}  // namespace vorn::channels
