/*
 * Drives the tunnel's lifecycle over the host channel. toggleVpn moves the status to connecting or
 * disconnecting and sends startVpn or stopVpn. The host's onVpnStateChanged calls, received
 * through the handler that initialize installs, set connected or disconnected and the error pair.
 * The status and the error pair are the state every method here shares: setStatus notifies only on
 * a change, setError on every call. A start that fails, whether from a bad configuration or a
 * refused channel call, returns the status to disconnected and records an error, and QPointer
 * guards drop replies and host calls that arrive after this object is gone.
 */
#include "vorn_vpn_kit/vorn_vpn_kit.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QStringList>
#include <QVariantList>

#include "vorn_vpn_kit/src/utils/logger.h"

namespace vorn::ui {
namespace {

const QString kTag = QStringLiteral("VPN");
const QString kDefaultDnsServers = QStringLiteral("8.8.8.8,1.1.1.1");

// Log form of an optional text: the text itself, or "null" when it is absent.
QString orNull(const std::optional<QString>& text) {
  return text ? *text : QStringLiteral("null");
}

std::optional<QString> optionalText(const QVariantMap& map, const QString& key) {
  const QVariant value = map.value(key);
  // Only a value whose type is exactly QString counts: a number, a bool or a missing key all give
  // nullopt, so an errorType of 5 is treated as no error type.
  if (value.metaType() != QMetaType::fromType<QString>()) return std::nullopt;
  return value.toString();
}

// The arguments of a host call the way the log shows them: "{state: Connected}".
QString describe(const QVariant& value) {
  if (!value.isValid() || value.isNull()) return QStringLiteral("null");
  if (value.metaType() == QMetaType::fromType<QVariantMap>()) {
    const QVariantMap map = value.toMap();
    QStringList parts;
    // QVariantMap keeps its keys sorted, so fields appear in key order, e.g. {errorType: X, state:
    // Disconnected}; nested maps and lists recurse.
    for (auto it = map.begin(); it != map.end(); ++it) parts.append(it.key() + QStringLiteral(": ") + describe(*it));
    return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
  }
  if (value.metaType() == QMetaType::fromType<QVariantList>()) {
    QStringList parts;
    for (const QVariant& item : value.toList()) parts.append(describe(item));
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
  }
  // Any other value shows its QVariant::toString form, which is empty for kinds without a text
  // conversion.
  return value.toString();
}

}  // namespace

VornVpnKit::VornVpnKit(MethodInvoker& channel, QObject* parent) : QObject(parent), channel_(channel) {}

QString VornVpnKit::statusText(VpnStatus status) {
  return QStringLiteral("VpnStatus.") +
         QString::fromLatin1(QMetaEnum::fromType<VpnStatus>().valueToKey(static_cast<int>(status)));
}

void VornVpnKit::logError(const QString& message) {
  Logger::e(message, kTag);
}

void VornVpnKit::initialize() {
  Logger::i(QStringLiteral("[连接流程] initialize: 注册 method channel handler"), kTag);
  // The handler outlives any single call; the guard turns host calls that arrive after this object
  // is destroyed into empty replies instead of calls on a dead object.
  QPointer<VornVpnKit> self(this);
  channel_.setMethodCallHandler([self](const QString& method, const QVariant& arguments) -> QVariant {
    if (!self) return {};
    return self->handleMethodCall(method, arguments);
  });
  Logger::i(QStringLiteral("[连接流程] initialize: 完成"), kTag);
}

void VornVpnKit::toggleVpn(const std::optional<QJsonObject>& config) {
  Logger::i(QStringLiteral("[连接流程] toggleVpn: 当前状态=") + statusText(status_) + QStringLiteral(", params=") +
                (config ? QStringLiteral("有") : QStringLiteral("null")),
            kTag);
  switch (status_) {
    case VpnStatus::disconnected:
      // Without a configuration, a toggle while disconnected does nothing and the status stays
      // disconnected.
      if (!config) return;
      setStatus(VpnStatus::connecting);
      // Stored before startVpn because startVpnOnHost reads the configuration from this member,
      // not from an argument.
      pending_config_ = *config;
      startVpn();
      return;
    case VpnStatus::connected:
      setStatus(VpnStatus::disconnecting);
      stopVpn();
      return;
    // A toggle while a start or stop is in flight is ignored, so repeated taps cannot send a
    // second start or stop.
    case VpnStatus::connecting:
    case VpnStatus::disconnecting:
      return;
  }
}

void VornVpnKit::startVpn() {
  Logger::i(QStringLiteral("[连接流程] _startVpn: 开始, platform=macos"), kTag);
  QPointer<VornVpnKit> self(this);
  startVpnOnHost([self](Result<void, QString> started) {
    if (!self) return;
    // Success means only that the host accepted the request; connected comes later, from
    // onVpnStateChanged.
    if (started) {
      Logger::i(QStringLiteral("[连接流程] _startVpn: 完成"), kTag);
      return;
    }
    logError(QStringLiteral("[连接流程] _startVpn: 失败: ") + started.error());
    // By now fail in startVpnOnHost has already set disconnected and an iOSStartError; this step
    // replaces that error with StartError carrying the same text, so StartError is the error
    // published last.
    self->setStatus(VpnStatus::disconnected);
    self->setError({QStringLiteral("StartError"), started.error()});
  });
}

void VornVpnKit::startVpnOnHost(Done done) {
  QPointer<VornVpnKit> self(this);
  // The failure path shared by the bad-configuration and refused-call cases: it records the error,
  // drops the status to disconnected and reports the failure through done. If this object is
  // already gone, it does nothing and done is never called.
  auto fail = [self, done](const QString& failure) {
    if (!self) return;
    logError(QStringLiteral("[连接流程] _startVpnOnIOS: 失败: ") + failure);
    self->setStatus(VpnStatus::disconnected);
    self->setError({QStringLiteral("iOSStartError"), failure});
    done(err(failure));
  };

  const QJsonValue servers = pending_config_.value(QStringLiteral("remote_dns_servers"));
  // Absent or null selects the default list; any other non-text value, such as a number or an
  // array, refuses the start.
  if (!servers.isUndefined() && !servers.isNull() && !servers.isString()) {
    // Asynchronous like every other outcome: the toggle returns before the start ends.
    QMetaObject::invokeMethod(
        this, [fail] { fail(QStringLiteral("remote_dns_servers 不是文本")); }, Qt::QueuedConnection);
    return;
  }
  const QString text = servers.isString() ? servers.toString() : kDefaultDnsServers;
  // The copy keeps the original remote_dns_servers key and adds remoteDnsServers beside it;
  // pending_config_ itself is left unchanged.
  QJsonObject copy = pending_config_;
  copy.insert(QStringLiteral("remoteDnsServers"),
              QJsonArray::fromStringList(text.split(QLatin1Char(','), Qt::KeepEmptyParts)));

  // The configuration carries the node's auth text and the device identifier: the line says
  // only that it is on its way.
  Logger::i(QStringLiteral("[连接流程] _startVpnOnIOS: 发送配置到原生端"), kTag);
  // The host receives the whole configuration as one compact JSON string under "vpnConfig", not as
  // a map.
  const QString json = QString::fromUtf8(QJsonDocument(copy).toJson(QJsonDocument::Compact));
  const QString method = QStringLiteral("startVpn");
  channel_.invokeMethod(method, QVariantMap{{QStringLiteral("vpnConfig"), json}},
                        [fail, done, method](const MethodReply& reply) {
                          // A refused call goes through fail; success completes done but leaves
                          // the status at connecting.
                          if (!reply.ok()) return fail(reply.failureText(method));
                          Logger::i(QStringLiteral("[连接流程] _startVpnOnIOS: 完成，等待 Extension 连接回调"), kTag);
                          done({});
                        });
}

void VornVpnKit::stopVpn() {
  QPointer<VornVpnKit> self(this);
  const QString method = QStringLiteral("stopVpn");
  channel_.invokeMethod(method, QVariant(), [self, method](const MethodReply& reply) {
    if (!self || reply.ok()) return;
    // The status stays disconnecting: the host's next report decides it.
    logError(QStringLiteral("停止VPN失败: ") + reply.failureText(method));
    self->setError({QStringLiteral("StopError"), reply.failureText(method)});
  });
}

void VornVpnKit::setFastestMode(bool enabled) {
  sendSwitch(QStringLiteral("setFastestMode"), enabled, QStringLiteral("设置 Fastest 模式失败: "));
}

void VornVpnKit::setClusterEnabled(bool enabled) {
  sendSwitch(QStringLiteral("setClusterEnabled"), enabled, QStringLiteral("设置集群模式失败: "));
}

// The reply is checked only to log the given prefix followed by the channel's failure text;
// neither status nor error changes.
void VornVpnKit::sendSwitch(const QString& method, bool enabled, const QString& failure) {
  channel_.invokeMethod(method, QVariantMap{{QStringLiteral("enabled"), enabled}},
                        [method, failure](const MethodReply& reply) {
                          if (!reply.ok()) logError(failure + reply.failureText(method));
                        });
}

QVariant VornVpnKit::handleMethodCall(const QString& method, const QVariant& arguments) {
  Logger::i(QStringLiteral("[连接流程] _handleMethodCall: 收到原生回调 method=") + method + QStringLiteral(", args=") +
                describe(arguments),
            kTag);
  // Any other method name is only logged, and the host gets an invalid QVariant back in every
  // case.
  if (method == QLatin1String("onVpnStateChanged")) onVpnStateChanged(arguments.toMap());
  return {};
}

void VornVpnKit::onVpnStateChanged(const QVariantMap& arguments) {
  const std::optional<QString> state = optionalText(arguments, QStringLiteral("state"));
  const std::optional<QString> type = optionalText(arguments, QStringLiteral("errorType"));
  const std::optional<QString> detail = optionalText(arguments, QStringLiteral("errorDetail"));
  Logger::i(QStringLiteral("[连接流程] onVpnStateChanged: state=") + orNull(state) + QStringLiteral(", errorType=") +
                orNull(type) + QStringLiteral(", errorDetail=") + orNull(detail),
            kTag);

  // The error first, so that a failed start is published while the status still reads
  // connecting.
  if (!type && !detail) {
    // A report carrying neither text clears any earlier error, including one left by a failed
    // stop.
    setError({});
  } else {
    setError({type, detail});
    Logger::w(QStringLiteral("VPN Error: Type=") + orNull(type) + QStringLiteral(", Detail=") + orNull(detail), kTag);
  }

  // An absent state compares unequal to both texts, so a report with no state, or any other state
  // text, changes only the error.
  if (state == QLatin1String("Disconnected")) {
    Logger::i(QStringLiteral("[连接流程] onVpnStateChanged: -> Disconnected"), kTag);
    setStatus(VpnStatus::disconnected);
  } else if (state == QLatin1String("Connected")) {
    Logger::i(QStringLiteral("[连接流程] onVpnStateChanged: -> Connected"), kTag);
    setStatus(VpnStatus::connected);
    // Connected always ends with an empty error, even when the same report carried error texts.
    setError({});
  }
}

void VornVpnKit::setStatus(VpnStatus status) {
  // An equal status is ignored, so a second Disconnected report emits nothing.
  if (status_ == status) return;
  status_ = status;
  emit statusChanged(status);
}

void VornVpnKit::setError(VpnError error) {
  error_ = std::move(error);
  emit errorChanged();
}

}  // namespace vorn::ui
