/*
 * Builds the records of the connection-flow error dialogs from translation keys through Tr, and
 * turns a record into the map the screen draws. Each builder sets a title and content, makes the
 * dialog not dismissible, and lists two actions in the same order: a closing button without an
 * action first, then the primary contact-support button. An error detail is read through
 * vpnErrorReason, whose reason picks the wording and, for a failed connect, whether the antivirus
 * notice shows.
 */
#include "pages/error_dialogs.h"

#include <QRegularExpression>
#include <QVariantList>

#include "src/utils/tr.h"
#include "vorn_vpn_kit/vpn_error_reason.h"

namespace vorn::ui {

// Only label and primary go out for each action; the callables stay in `actions`, so the screen's
// button i runs actions[i]. An absent additionalInformation goes out as an empty string.
QVariantMap ErrorDialogConfig::toVariant(int id) const {
  QVariantList buttons;
  for (const auto& a : actions) buttons.append(QVariantMap{{"label", a.label}, {"primary", a.primary}});
  return {{"id", id},
          {"title", title},
          {"content", content},
          {"additionalInformation", additionalInformation.value_or(QString())},
          {"antivirusNotice", antivirusNotice},
          {"dismissible", dismissible},
          {"actions", buttons}};
}

// Exact, case-sensitive match against the six listed types: "DnsSetupFailed" gives
// "errorType_DnsSetupFailed", while "dnssetupfailed" gives "errorType_Unknown". The result is a
// key, which callers pass through tr.t.
QString getLocalizedErrorType(const QString& errorType) {
  static const char* const kKnown[] = {"TunEstablishFailed", "VpnConfigMissing", "VpnConfigParseFailed",
                                       "DnsSetupFailed", "InvalidFileDescriptor", "GenericCreateTunError"};
  for (const char* known : kKnown) {
    if (errorType == QLatin1String(known)) return QStringLiteral("errorType_") + errorType;
  }
  return QStringLiteral("errorType_Unknown");
}

ErrorDialogConfig adminRequiredDialog(const Tr& tr, std::function<void()> contactSupport) {
  ErrorDialogConfig config;
  config.title = tr.t(QStringLiteral("adminRequiredTitle"));
  config.content = tr.t(QStringLiteral("adminRequiredContent"));
  config.additionalInformation = tr.t(QStringLiteral("adminRequiredInstructions"));
  config.antivirusNotice = true;
  config.dismissible = false;
  config.actions = {{tr.t(QStringLiteral("adminRequiredCloseApp")), nullptr, false},
                    {tr.t(QStringLiteral("contactSupport")), std::move(contactSupport), true}};
  return config;
}

ErrorDialogConfig connectionFailedDialog(const Tr& tr, const QString& errorType,
                                         const std::optional<QString>& errorDetail,
                                         std::function<void()> contactSupport) {
  // Localized once here and used by both content texts below.
  const QString type = tr.t(getLocalizedErrorType(errorType));
  ErrorDialogConfig config;
  config.title = tr.t(QStringLiteral("connectionFailedAlertTitle"));
  // Security software is the usual suspect only while nothing names another cause.
  config.antivirusNotice = true;
  // A detail that is present but empty counts as none and takes the NoErrorDetail text.
  if (errorDetail && !errorDetail->isEmpty()) {
    const VpnErrorReason why = vpnErrorReason(*errorDetail);
    config.content = tr.t(QStringLiteral("connectionFailedAlertContent"),
                          QVariantMap{{"errorType", type}, {"errorDetail", tr.reason(why.reason)}});
    // The notice stays only when the reason is not marked local.
    config.antivirusNotice = !why.local;
  } else {
    config.content = tr.t(QStringLiteral("connectionFailedAlertContentNoErrorDetail"), QVariantMap{{"errorType", type}});
  }
  config.dismissible = false;
  config.actions = {{tr.t(QStringLiteral("cancel")), nullptr, false},
                    {tr.t(QStringLiteral("contactSupport")), std::move(contactSupport), true}};
  return config;
}

// Example: "/usr/bin/tun" matches and returns unchanged; "my app" becomes 'my app'; "it's" becomes
// 'it'\''s', where each inner quote closes the quoted run, adds an escaped quote and reopens it.
// An empty program does not match the one-or-more pattern and becomes ''.
QString shellWord(const QString& program) {
  static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9/._+-]+$"));
  if (plain.match(program).hasMatch()) return program;
  return QLatin1Char('\'') + QString(program).replace(QLatin1Char('\''), QStringLiteral("'\\''")) + QLatin1Char('\'');
}

ErrorDialogConfig connectionLostDialog(const Tr& tr, const std::optional<QString>& errorDetail, bool stopAsked,
                                       const QString& tunnelProgram, std::function<void()> contactSupport) {
  ErrorDialogConfig config;
  config.title = tr.t(QStringLiteral("connectionLostAlertTitle"));
  // Set only for a non-empty detail; with none, the third branch gives the NoErrorDetail text.
  const std::optional<Reason> why =
      errorDetail && !errorDetail->isEmpty() ? std::optional(vpnErrorReason(*errorDetail).reason) : std::nullopt;
  // The settings text needs all three: a reason, the user's stop, and exactly this reason key; the
  // same reason on a tunnel lost by itself takes the general lost text. The command reads, for
  // example, "/usr/bin/tun --cleanup".
  if (why && stopAsked && why->key == QLatin1String("reason_vpnSettingsNotRestored")) {
    // The user turned the VPN off: nothing to connect again for, but something to put right.
    config.content = tr.t(QStringLiteral("settingsNotRestoredAlertContent"),
                          QVariantMap{{"reason", why->args.value(QStringLiteral("detail"))},
                                      {"command", shellWord(tunnelProgram) + QStringLiteral(" --cleanup")}});
  } else if (why) {
    config.content = tr.t(QStringLiteral("connectionLostAlertContent"), QVariantMap{{"errorDetail", tr.reason(*why)}});
  } else {
    config.content = tr.t(QStringLiteral("connectionLostAlertContentNoErrorDetail"));
  }
  config.dismissible = false;
  // Same two-button shape as the other dialogs: OK only closes, contact support is primary.
  config.actions = {{tr.t(QStringLiteral("connectionLostAlertOk")), nullptr, false},
                    {tr.t(QStringLiteral("contactSupport")), std::move(contactSupport), true}};
  return config;
}

}  // namespace vorn::ui
