/*
 * Adapts the host's method channel to the UI core's MethodInvoker interface. Outgoing calls
 * convert QVariant arguments to CBOR and map each response back to a MethodReply, which is
 * delivered only while the invoker still exists. Incoming calls go to the installed handler, whose
 * result always returns as a success.
 */
#include "vorn_vpn_kit/channel_method_invoker.h"

#include <QCborValue>

namespace vorn::ui {
namespace {

using channels::MethodCall;
using channels::MethodResponse;

// CBOR null and undefined both read as "no value", which is how the UI core tests for none.
QVariant toVariant(const QCborValue& value) {
  if (value.isNull() || value.isUndefined()) return {};
  return value.toVariant();
}

QCborValue toCbor(const QVariant& value) {
  // An empty QVariant goes out as CBOR null, the same value toVariant reads back as empty.
  if (!value.isValid()) return QCborValue(QCborValue::Null);
  return QCborValue::fromVariant(value);
}

MethodReply toReply(const MethodResponse& response) {
  switch (response.kind()) {
    case MethodResponse::Kind::kSuccess:
      return MethodReply::success(toVariant(response.value()));
    case MethodResponse::Kind::kError:
      return MethodReply::error(response.code(), response.message());
    // Not-implemented, and any kind this switch does not list, leave the switch and become
    // notImplemented.
    case MethodResponse::Kind::kNotImplemented:
      break;
  }
  return MethodReply::notImplemented();
}

}  // namespace

ChannelMethodInvoker::ChannelMethodInvoker(channels::BinaryMessenger& messenger, const QString& name)
    : channel_(messenger, name) {}

ChannelMethodInvoker::~ChannelMethodInvoker() = default;

QString ChannelMethodInvoker::channelName() const {
  return channel_.name();
}

void ChannelMethodInvoker::invokeMethod(const QString& method, const QVariant& arguments,
                                        std::function<void(MethodReply)> reply) {
  // A weak copy, so pending callbacks do not keep the token alive. Destroying the invoker releases
  // its only strong owner and makes expired() true.
  std::weak_ptr<int> alive = alive_;
  channel_.invoke_method(method, toCbor(arguments),
                         [alive, reply = std::move(reply)](const MethodResponse& response) {
                           if (alive.expired() || !reply) return;
                           reply(toReply(response));
                         });
}

void ChannelMethodInvoker::setMethodCallHandler(CallHandler handler) {
  if (!handler) {
    channel_.set_method_call_handler({});
    return;
  }
  channel_.set_method_call_handler([handler = std::move(handler)](const MethodCall& call) {
    // The handler's result is always wrapped as a success; this path never sends an error
    // response.
    return MethodResponse::success(toCbor(handler(call.method, toVariant(call.arguments))));
  });
}

}  // namespace vorn::ui
