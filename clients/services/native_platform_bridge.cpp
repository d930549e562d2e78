/*
 * Calls the host channel's keychainRead and keychainWrite methods with the identifier's key and
 * service. Each reply is turned into a Result for the caller's callback, and a failed reply is
 * passed on as the channel's failure text for that method.
 */
#include "services/native_platform_bridge.h"

#include <QVariantMap>

namespace vorn::ui {

void NativePlatformBridge::keychainRead(ReadDone done) {
  const QVariantMap args{{QStringLiteral("key"), QLatin1String(kSecureIdKey)},
                         {QStringLiteral("service"), QLatin1String(kKeychainService)}};
  const QString method = QStringLiteral("keychainRead");
  channel_.invokeMethod(method, args, [done = std::move(done), method](MethodReply reply) {
    if (!reply.ok()) return done(err(reply.failureText(method)));
    // A null or invalid value means nothing is stored. That gives an empty optional rather than an
    // error.
    if (reply.value.isNull() || !reply.value.isValid()) return done(std::optional<QString>());
    // Any value that is not text is an error, rather than being converted.
    if (reply.value.typeId() != QMetaType::QString) return done(err(QStringLiteral("keychainRead 的回复不是文本")));
    done(std::optional<QString>(reply.value.toString()));
  });
}

void NativePlatformBridge::keychainWrite(const QString& value, WriteDone done) {
  const QVariantMap args{{QStringLiteral("key"), QLatin1String(kSecureIdKey)},
                         {QStringLiteral("value"), value},
                         {QStringLiteral("service"), QLatin1String(kKeychainService)}};
  const QString method = QStringLiteral("keychainWrite");
  channel_.invokeMethod(method, args, [done = std::move(done), method](MethodReply reply) {
    if (!reply.ok()) return done(err(reply.failureText(method)));
    // Success carries nothing; the written value is not read back.
    done({});
  });
}

}  // namespace vorn::ui
