// The UI's side of a method channel to the host application, narrowed to what the UI core
// needs: invoke a named method with arguments and hear the reply later, on the UI thread.
// The host's channel layer sits behind it in production; tests put a double there.
#pragma once

#include <QString>
#include <QVariant>
#include <functional>

namespace vorn::ui {

struct MethodReply {
  enum class Kind { success, error, notImplemented };

  Kind kind = Kind::success;
  QVariant value;   // the result of a success (null for none)
  QString code;     // an error's code ("INVALID_ARGS", "KEYCHAIN_ERROR", ...)
  QString message;  // an error's message

  static MethodReply success(QVariant value = {});
  static MethodReply error(QString code, QString message);
  static MethodReply notImplemented();

  bool ok() const { return kind == Kind::success; }
  // The failure as the UI logs and passes it on.
  QString failureText(const QString& method) const;
};

class MethodInvoker {
 public:
  virtual ~MethodInvoker() = default;
  // The channel's name, for failure texts.
  virtual QString channelName() const = 0;
  // Sends the call; `reply` runs once, on the UI thread, never inside this call.
  virtual void invokeMethod(const QString& method, const QVariant& arguments,
                            std::function<void(MethodReply)> reply) = 0;

  // What the host's calls on this channel get: the handler's value as their result (null
  // when it gives none, so a method the UI does not know yields an empty result). Calls
  // arrive on the UI thread. An empty handler removes it.
  using CallHandler = std::function<QVariant(const QString& method, const QVariant& arguments)>;
  virtual void setMethodCallHandler(CallHandler handler) = 0;
};

}  // namespace vorn::ui
