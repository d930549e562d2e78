// The host's keychain channel as the UI sees it: "keychainRead" and "keychainWrite" with the
// host's argument checks and replies, over items kept in memory. Replies are posted, never
// given inside the call, as the real channel does. Faults can be switched on.
#pragma once

#include <QMap>
#include <QPair>
#include <QString>
#include <QVariant>
#include <optional>
#include <vector>

#include "vorn_vpn_kit/method_invoker.h"

namespace vorn::ui::test {

class FakeKeychainChannel final : public MethodInvoker {
 public:
  struct Call {
    QString method;
    QVariant arguments;
  };

  QString channelName() const override { return QStringLiteral("com.vornvpn.app/native_platform"); }
  void invokeMethod(const QString& method, const QVariant& arguments, std::function<void(MethodReply)> reply) override;
  // The keychain channel has no calls from the host.
  void setMethodCallHandler(CallHandler) override {}

  // The stored secure identifier (account "secure_id", service "com.dorvex.vpn1").
  std::optional<QString> secureId() const;
  void setSecureId(const QString& value);

  const std::vector<Call>& calls() const { return calls_; }
  int count(const QString& method) const;

  // Every read answers with this instead (a channel error, not-implemented, a number).
  std::optional<MethodReply> readReply;
  // Every write is refused as the keychain refuses it.
  bool refuseWrites = false;

 private:
  MethodReply handle(const QString& method, const QVariant& arguments);

  QMap<QPair<QString, QString>, QString> items_;  // (service, account) -> value
  std::vector<Call> calls_;
};

}  // namespace vorn::ui::test
