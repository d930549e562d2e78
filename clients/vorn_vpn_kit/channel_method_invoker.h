// The UI core's method channel over the host's channel layer: the UI end of the message bus,
// with the standard codec under it. Arguments and results cross as CBOR, converted from and
// to QVariant (text-keyed maps, lists, texts, numbers, booleans, null).
#pragma once

#include <memory>

#include "vorn/channels/binary_messenger.h"
#include "vorn/channels/method_channel.h"
#include "vorn_vpn_kit/method_invoker.h"

namespace vorn::ui {

class ChannelMethodInvoker final : public MethodInvoker {
 public:
  ChannelMethodInvoker(channels::BinaryMessenger& messenger, const QString& name);
  // Replies still on their way are dropped: their callbacks belong to owners that are gone.
  ~ChannelMethodInvoker() override;
  ChannelMethodInvoker(const ChannelMethodInvoker&) = delete;
  ChannelMethodInvoker& operator=(const ChannelMethodInvoker&) = delete;

  QString channelName() const override;
  // The bus posts every reply to the UI thread's event loop, so `reply` never runs inside
  // this call.
  void invokeMethod(const QString& method, const QVariant& arguments,
                    std::function<void(MethodReply)> reply) override;
  void setMethodCallHandler(CallHandler handler) override;

 private:
  channels::MethodChannel channel_;
  // Reply callbacks hold it weakly and find it expired once the invoker is gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace vorn::ui
