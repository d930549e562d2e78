// A named method channel over a messenger, with the standard codec.
#pragma once

#include <functional>

#include <QString>

#include "vorn/channels/binary_messenger.h"
#include "vorn/channels/method_call.h"

namespace vorn::channels {

class MethodChannel {
 public:
  // Answers a call before it returns; the answer still reaches the caller later, through
  // the messenger's queue.
  using Handler = std::function<MethodResponse(const MethodCall& call)>;
  using ResultCallback = std::function<void(const MethodResponse& response)>;

  MethodChannel(BinaryMessenger& messenger, QString name);
  // Removes the handler this channel installed: calls arriving afterwards are answered
  // "not implemented" instead of reaching a handler that is gone.
  ~MethodChannel();
  MethodChannel(const MethodChannel&) = delete;
  MethodChannel& operator=(const MethodChannel&) = delete;

  const QString& name() const { return name_; }

  void set_method_call_handler(Handler handler);
  // Calls `method` on the other side. `on_result` (optional) gets the answer later; an
  // answer that cannot be decoded arrives as an error with the code "INVALID_REPLY".
  void invoke_method(const QString& method,
                     const QCborValue& arguments = QCborValue(QCborValue::Null),
                     ResultCallback on_result = {});

 private:
  BinaryMessenger& messenger_;
  QString name_;
  bool has_handler_ = false;
};

}  // namespace vorn::channels
