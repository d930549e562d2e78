/*
 * Adapts a BinaryMessenger channel to method calls. Incoming messages are decoded, passed to the
 * handler, and its response is encoded and sent back. Outgoing calls are encoded, and their
 * replies are decoded before on_result sees them. has_handler_ records whether the destructor has
 * a handler to remove.
 */
#include "vorn/channels/method_channel.h"

#include "vorn/channels/standard_method_codec.h"

namespace vorn::channels {

MethodChannel::MethodChannel(BinaryMessenger& messenger, QString name)
    : messenger_(messenger), name_(std::move(name)) {}

MethodChannel::~MethodChannel() {
  if (has_handler_) messenger_.set_message_handler(name_, {});
}

void MethodChannel::set_method_call_handler(Handler handler) {
  // This is recorded before installing, so the destructor removes only a handler that this channel
  // set.
  has_handler_ = static_cast<bool>(handler);
  if (!handler) {
    messenger_.set_message_handler(name_, {});
    return;
  }
  messenger_.set_message_handler(
      name_, [handler = std::move(handler)](const QByteArray& message, BinaryReply reply) {
        auto call = decode_method_call(message);
        // A message that does not decode never reaches the handler; the caller gets an
        // INVALID_MESSAGE error carrying the codec's text.
        if (!call) {
          reply(encode_response(
              MethodResponse::error(QStringLiteral("INVALID_MESSAGE"), call.error().what)));
          return;
        }
        reply(encode_response(handler(*call)));
      });
}

void MethodChannel::invoke_method(const QString& method, const QCborValue& arguments,
                                  ResultCallback on_result) {
  BinaryReply on_reply;
  // Without on_result, an empty reply callback goes to the messenger, so any answer is dropped.
  if (on_result) {
    on_reply = [on_result = std::move(on_result)](const QByteArray& bytes) {
      auto response = decode_response(bytes);
      if (!response) {
        on_result(MethodResponse::error(QStringLiteral("INVALID_REPLY"), response.error().what));
        return;
      }
      on_result(*response);
    };
  }
  messenger_.send(name_, encode_method_call(MethodCall{method, arguments}), std::move(on_reply));
}

}  // namespace vorn::channels
