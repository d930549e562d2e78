/*
 * Serves keychain reads and writes from an in-memory map keyed by (service, key). invokeMethod
 * records each call and computes the answer at once through handle. The answer is delivered from a
 * zero-delay timer on the application object, so callers see it only after control returns to the
 * event loop. secureId and setSecureId reach the same map under one fixed service and account, so
 * tests can seed or inspect what the UI stored.
 */
#include "support/fake_keychain_channel.h"

#include <QCoreApplication>
#include <QTimer>
#include <QVariantMap>

namespace vorn::ui::test {
namespace {

const QString kService = QStringLiteral("com.dorvex.vpn1");
const QString kAccount = QStringLiteral("secure_id");

// A map whose keys and values are all texts, or nothing.
std::optional<QVariantMap> textMap(const QVariant& arguments) {
  if (arguments.metaType() != QMetaType::fromType<QVariantMap>()) return std::nullopt;
  const QVariantMap map = arguments.toMap();
  for (const QVariant& value : map) {
    if (value.metaType() != QMetaType::fromType<QString>()) return std::nullopt;
  }
  return map;
}

}  // namespace

void FakeKeychainChannel::invokeMethod(const QString& method, const QVariant& arguments,
                                       std::function<void(MethodReply)> reply) {
  // Calls are recorded before handling, so rejected and unknown calls are counted too.
  calls_.push_back({method, arguments});
  MethodReply answer = handle(method, arguments);
  // The answer is copied into the lambda, and reply runs only after invokeMethod has returned.
  QTimer::singleShot(0, QCoreApplication::instance(), [reply = std::move(reply), answer] { reply(answer); });
}

MethodReply FakeKeychainChannel::handle(const QString& method, const QVariant& arguments) {
  const auto args = textMap(arguments);
  if (method == QLatin1String("keychainRead")) {
    // readReply is checked before the arguments, so even malformed reads get it.
    if (readReply) return *readReply;
    if (!args || !args->contains(QStringLiteral("key")) || !args->contains(QStringLiteral("service"))) {
      return MethodReply::error(QStringLiteral("INVALID_ARGS"), QStringLiteral("Expected key and service"));
    }
    const auto item = items_.constFind({args->value(QStringLiteral("service")).toString(),
                                        args->value(QStringLiteral("key")).toString()});
    // A missing item is a success carrying a null QVariant, not an error.
    return MethodReply::success(item == items_.constEnd() ? QVariant() : QVariant(*item));
  }
  if (method == QLatin1String("keychainWrite")) {
    if (!args || !args->contains(QStringLiteral("key")) || !args->contains(QStringLiteral("value")) ||
        !args->contains(QStringLiteral("service"))) {
      return MethodReply::error(QStringLiteral("INVALID_ARGS"), QStringLiteral("Expected key, value and service"));
    }
    // The arguments are checked first, so refuseWrites only affects well-formed writes, and a
    // refused write stores nothing.
    if (refuseWrites) return MethodReply::error(QStringLiteral("KEYCHAIN_ERROR"), QStringLiteral("Failed to write: OSStatus -61"));
    items_.insert({args->value(QStringLiteral("service")).toString(), args->value(QStringLiteral("key")).toString()},
                  args->value(QStringLiteral("value")).toString());
    return MethodReply::success();
  }
  // Any other method name is answered as not implemented.
  return MethodReply::notImplemented();
}

std::optional<QString> FakeKeychainChannel::secureId() const {
  const auto item = items_.constFind({kService, kAccount});
  if (item == items_.constEnd()) return std::nullopt;
  return *item;
}

void FakeKeychainChannel::setSecureId(const QString& value) {
  items_.insert({kService, kAccount}, value);
}

int FakeKeychainChannel::count(const QString& method) const {
  int n = 0;
  for (const auto& call : calls_) n += call.method == method ? 1 : 0;
  return n;
}

}  // namespace vorn::ui::test
