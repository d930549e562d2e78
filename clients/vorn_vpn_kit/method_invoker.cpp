/*
 * Each factory fills a MethodReply with only the fields its kind uses. failureText turns a reply
 * into the line the UI logs: empty for a success, code and message for an error, and the method's
 * name when the host has no such method.
 */
#include "vorn_vpn_kit/method_invoker.h"

namespace vorn::ui {

MethodReply MethodReply::success(QVariant value) {
  return {Kind::success, std::move(value), {}, {}};
}

MethodReply MethodReply::error(QString code, QString message) {
  return {Kind::error, {}, std::move(code), std::move(message)};
}

MethodReply MethodReply::notImplemented() {
  return {Kind::notImplemented, {}, {}, {}};
}

QString MethodReply::failureText(const QString& method) const {
  switch (kind) {
    case Kind::success:
      return {};
    case Kind::error:
      return code + QStringLiteral(": ") + message;
    case Kind::notImplemented:
      return QStringLiteral("没有实现方法 %1").arg(method);
  }
  return {};
}

}  // namespace vorn::ui
