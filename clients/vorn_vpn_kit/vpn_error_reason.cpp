#include "vorn_vpn_kit/vpn_error_reason.h"

#include <QRegularExpression>
#include <optional>

namespace vorn::ui {
namespace {

// The host's texts, as the provider, the tunnel session and the tunnel manager write them;
// the capture, if any, fills the key's one placeholder.
struct HostText {
  const char* pattern;
  const char* key;
  const char* name;
  // A cause of this machine, not one that security software could be behind.
  bool local;
};
const HostText kHostTexts[] = {
    {"^The tunnel interface (\\S+) went down$", "reason_vpnInterfaceDown", "interface", true},
    {"^The tunnel interface (\\S+) was removed$", "reason_vpnInterfaceRemoved", "interface", true},
    {"^The tunnel engine stopped$", "reason_vpnEngineStopped", nullptr, false},
    {"^VPN connection timed out$", "reason_vpnTimedOut", nullptr, false},
    {"^the tunnel provider exited unexpectedly \\((.+)\\)$", "reason_vpnProviderExited", "detail", false},
    {"^the tunnel provider did not connect$", "reason_vpnProviderSilent", nullptr, false},
    {"^the tunnel provider did not end \\(pid (\\d+)\\)$", "reason_vpnProviderStuck", "pid", false},
    // A stop or clean-up whose undo left some of the machine's settings changed; the detail
    // names them (and where a backup stays) in English.
    {"^network settings not fully restored: (.+)$", "reason_vpnSettingsNotRestored", "detail", true},
    // Start options over the control channel's limit, refused by the host or by the provider.
    {"^control message too large: (\\d+) bytes, more than the \\d+ that the tunnel provider reads$",
     "reason_vpnStartTooLarge", "bytes", true},
};

// "Failed to create VPN manager: cannot save the tunnel configuration in <dir>: " and the
// system's words with " (errno <n>)", or why the folder was refused ("not a directory",
// "owned by uid <n>"): the directory and the cause are said in the user's language.
std::optional<Reason> unsavedSettings(const QString& detail) {
  static const QRegularExpression pattern(QStringLiteral(
      "^Failed to create VPN manager: cannot save the tunnel configuration in (.+): "
      "(?:.* \\(errno (\\d+)\\)|(not a directory)|owned by uid (\\d+))$"));
  const auto m = pattern.match(detail);
  if (!m.hasMatch()) return std::nullopt;
  const QString folder = m.captured(1);
  const QVariantMap args{{QStringLiteral("path"), folder}};
  Reason cause = !m.captured(2).isEmpty() ? fileReason(folder, m.captured(2).toInt())
                 : !m.captured(3).isEmpty() ? Reason(QStringLiteral("reason_notAFolder"), args, QString())
                                            : Reason(QStringLiteral("reason_foreignFolder"), args, QString());
  Reason why = Reason::wrapping(QStringLiteral("reason_vpnSettingsNotSaved"), QString(), std::move(cause));
  why.log = detail;
  return why;
}

}  // namespace

VpnErrorReason vpnErrorReason(const QString& errorDetail) {
  if (auto unsaved = unsavedSettings(errorDetail)) return {std::move(*unsaved), true};
  for (const HostText& text : kHostTexts) {
    const auto m = QRegularExpression(QString::fromLatin1(text.pattern)).match(errorDetail);
    if (!m.hasMatch()) continue;
    QVariantMap args;
    if (text.name != nullptr) args.insert(QString::fromLatin1(text.name), m.captured(1));
    return {Reason(QString::fromLatin1(text.key), args, errorDetail), text.local};
  }
  return {Reason(QStringLiteral("reason_asGiven"), {{QStringLiteral("detail"), errorDetail}}, errorDetail), false};
}

}  // namespace vorn::ui
