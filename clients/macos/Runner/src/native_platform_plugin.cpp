/*
 * Serves the keychain channel. Each call is routed by its method name to a read or a write on the
 * KeychainStore. A call's arguments count only when they form a CBOR map whose keys and values are
 * all texts, and the UI's "key" argument becomes the store's account. Absent or unreadable data is
 * answered with an empty success. Refused input and refused writes are answered with the error
 * codes INVALID_ARGS, ENCODE_ERROR or KEYCHAIN_ERROR.
 */
#include "vorn/host/native_platform_plugin.h"

#include <optional>

#include <QCborMap>

#include "vorn/utf8.h"

namespace vorn::host {
namespace {

using channels::MethodCall;
using channels::MethodResponse;

// The arguments as texts by key; none unless they are a map whose keys and values are all
// texts (anything else counts as missing arguments).
std::optional<QCborMap> text_arguments(const QCborValue& arguments) {
  // Arguments sent as a list or a single text are treated like missing arguments, so the caller
  // gets INVALID_ARGS.
  if (!arguments.isMap()) return std::nullopt;
  QCborMap map = arguments.toMap();
  for (auto it = map.begin(); it != map.end(); ++it) {
    // One non-text entry rejects the whole map, even one the method never reads:
    // {"key":"a","service":"b","n":1} fails.
    if (!it.key().isString() || !it.value().isString()) return std::nullopt;
  }
  return map;
}

std::optional<QString> text(const std::optional<QCborMap>& arguments, const char* key) {
  if (!arguments) return std::nullopt;
  const QCborValue value = arguments->value(QString::fromUtf8(key));
  if (!value.isString()) return std::nullopt;
  return value.toString();
}

bool has_unpaired_surrogate(const QString& s) {
  for (qsizetype i = 0; i < s.size(); ++i) {
    const QChar c = s[i];
    if (c.isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate()) {
      ++i;
    } else if (c.isSurrogate()) {
      return true;
    }
  }
  return false;
}

}  // namespace

NativePlatformPlugin::NativePlatformPlugin(channels::BinaryMessenger& messenger, KeychainStore& store)
    : store_(store), channel_(messenger, QString::fromUtf8(kChannelName)) {
  // store_ is declared before channel_, so it is already bound when the handler can first be
  // called.
  channel_.set_method_call_handler([this](const MethodCall& call) { return handle(call); });
}

MethodResponse NativePlatformPlugin::handle(const MethodCall& call) {
  if (call.method == QLatin1String("keychainRead")) return keychain_read(call);
  if (call.method == QLatin1String("keychainWrite")) return keychain_write(call);
  // Any other method name gets not_implemented rather than an error, so the UI can tell an unknown
  // method from bad arguments.
  return MethodResponse::not_implemented();
}

MethodResponse NativePlatformPlugin::keychain_read(const MethodCall& call) {
  const auto arguments = text_arguments(call.arguments);
  const auto key = text(arguments, "key");
  const auto service = text(arguments, "service");
  if (!key || !service) {
    return MethodResponse::error(QStringLiteral("INVALID_ARGS"),
                                 QStringLiteral("Expected key and service"));
  }
  // The store is asked by (service, account), and the UI's key is the account.
  auto data = store_.read(service->toStdString(), key->toStdString());
  // A missing item and one whose bytes are not valid UTF-8 both answer success with no value, so
  // the UI sees the same thing in both cases.
  if (!data || !is_valid_utf8(*data)) return MethodResponse::success();
  return MethodResponse::success(QCborValue(QString::fromStdString(*data)));
}

MethodResponse NativePlatformPlugin::keychain_write(const MethodCall& call) {
  const auto arguments = text_arguments(call.arguments);
  const auto key = text(arguments, "key");
  const auto value = text(arguments, "value");
  const auto service = text(arguments, "service");
  if (!key || !value || !service) {
    return MethodResponse::error(QStringLiteral("INVALID_ARGS"),
                                 QStringLiteral("Expected key, value and service"));
  }
  // A text with a lone surrogate has no UTF-8 form; converting it would store something else.
  if (has_unpaired_surrogate(*value)) {
    return MethodResponse::error(QStringLiteral("ENCODE_ERROR"),
                                 QStringLiteral("Failed to encode value"));
  }
  auto written = store_.write(service->toStdString(), key->toStdString(), value->toStdString());
  if (!written) {
    return MethodResponse::error(QStringLiteral("KEYCHAIN_ERROR"),
                                 QStringLiteral("Failed to write: OSStatus %1").arg(written.error()));
  }
  return MethodResponse::success();
}

}  // namespace vorn::host
