/*
 * Exposes the tunnel manager over a CBOR method channel. handle maps startVpn, stopVpn,
 * setFastestMode and setClusterEnabled onto TunnelManager calls, and each StateReport the manager
 * emits is sent back as an onVpnStateChanged call. A handled method answers true as soon as the
 * request is passed on, so even a config that fails to parse is reported later through
 * onVpnStateChanged.
 */
#include "vorn/vpn_kit/vorn_vpn_kit_plugin.h"

#include <QCborMap>

namespace vorn::vpn_kit {
namespace {

using channels::MethodCall;
using channels::MethodResponse;

// Arguments count only as a map whose keys are all texts.
QCborMap argument_map(const QCborValue& arguments) {
  if (!arguments.isMap()) return {};
  const QCborMap map = arguments.toMap();
  for (auto it = map.begin(); it != map.end(); ++it) {
    // A single non-text key discards the whole map, so every later lookup finds nothing.
    if (!it.key().isString()) return {};
  }
  return map;
}

// Anything but a boolean true, including a missing key or the text "true", reads as false.
bool enabled_flag(const QCborMap& arguments) {
  const QCborValue value = arguments.value(QStringLiteral("enabled"));
  return value.isBool() && value.toBool();
}

// errorType and errorDetail are left out rather than set to null when the report has none.
QCborValue to_cbor(const StateReport& report) {
  QCborMap map;
  map.insert(QStringLiteral("state"), QString::fromStdString(report.state));
  if (report.error_type) {
    map.insert(QStringLiteral("errorType"), QString::fromStdString(*report.error_type));
  }
  if (report.error_detail) {
    map.insert(QStringLiteral("errorDetail"), QString::fromStdString(*report.error_detail));
  }
  return map;
}

}  // namespace

void VornVpnKitPlugin::register_with(channels::PluginRegistrar& registrar,
                                     std::shared_ptr<TunnelPreferences> preferences) {
  registrar.add_plugin(
      std::make_unique<VornVpnKitPlugin>(registrar.messenger(), std::move(preferences)));
}

VornVpnKitPlugin::VornVpnKitPlugin(channels::BinaryMessenger& messenger,
                                   std::shared_ptr<TunnelPreferences> preferences)
    : channel_(messenger, QString::fromUtf8(kChannelName)),
      tunnel_manager_(std::move(preferences)) {
  tunnel_manager_.set_on_state_changed([this](const StateReport& r) { report(r); });
  channel_.set_method_call_handler([this](const MethodCall& call) { return handle(call); });
}

void VornVpnKitPlugin::report(const StateReport& report) {
  channel_.invoke_method(QStringLiteral("onVpnStateChanged"), to_cbor(report));
}

MethodResponse VornVpnKitPlugin::handle(const MethodCall& call) {
  const QCborMap arguments = argument_map(call.arguments);
  if (call.method == QLatin1String("startVpn")) {
    const QCborValue config = arguments.value(QStringLiteral("vpnConfig"));
    // A missing or non-text vpnConfig is the only argument error answered directly.
    if (!config.isString()) {
      return MethodResponse::error(QStringLiteral("INVALID_CONFIG"),
                                   QStringLiteral("Missing vpnConfig"));
    }
    tunnel_manager_.start_vpn(config.toString().toStdString());
    return MethodResponse::success(QCborValue(true));
  }
  if (call.method == QLatin1String("stopVpn")) {
    tunnel_manager_.stop_vpn();
    return MethodResponse::success(QCborValue(true));
  }
  if (call.method == QLatin1String("setFastestMode") ||
      call.method == QLatin1String("setClusterEnabled")) {
    // The provider message is the method name and the flag, e.g. setFastestMode with enabled true
    // gives "setFastestMode:true".
    const std::string text = call.method.toStdString() + ":" +
                             (enabled_flag(arguments) ? "true" : "false");
    tunnel_manager_.send_message(text);
    return MethodResponse::success(QCborValue(true));
  }
  return MethodResponse::not_implemented();
}

}  // namespace vorn::vpn_kit
