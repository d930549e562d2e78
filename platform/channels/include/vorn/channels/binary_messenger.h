// The transport under method channels: named channels carrying opaque messages, each of
// which may be answered once.
#pragma once

#include <functional>

#include <QByteArray>
#include <QString>

namespace vorn::channels {

// Answers one message. May be called from any thread, at most once; later calls are ignored.
using BinaryReply = std::function<void(const QByteArray& reply)>;
using BinaryMessageHandler = std::function<void(const QByteArray& message, BinaryReply reply)>;

class BinaryMessenger {
 public:
  virtual ~BinaryMessenger() = default;

  // Sends a message to the other side's handler of `channel`. `on_reply` receives the answer
  // later, on the messenger's thread, never inside this call; a channel without a handler on
  // the other side answers with the empty message.
  virtual void send(const QString& channel, const QByteArray& message,
                    BinaryReply on_reply = {}) = 0;
  // Installs the handler for messages arriving on `channel`; an empty handler removes it.
  virtual void set_message_handler(const QString& channel, BinaryMessageHandler handler) = 0;
};

}  // namespace vorn::channels
