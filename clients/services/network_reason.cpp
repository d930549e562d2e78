/*
 * Maps a failed exchange to a reason id that has its own user text, with the host and Qt's detail
 * as arguments. The log text is the caller's prefix followed by the detail or phase.
 */
#include "services/network_reason.h"

namespace vorn::ui {

Reason networkReason(QNetworkReply::NetworkError error, const QString& detail, const QString& host,
                     const QString& logPrefix) {
  // For example, a prefix "download failed: " and the detail "Connection refused" give "download
  // failed: Connection refused".
  const QString log = logPrefix + detail;
  const QVariantMap args{{QStringLiteral("host"), host}, {QStringLiteral("detail"), detail}};
  switch (error) {
    case QNetworkReply::ConnectionRefusedError: return {QStringLiteral("reason_connectionRefused"), args, log};
    case QNetworkReply::RemoteHostClosedError: return {QStringLiteral("reason_connectionClosed"), args, log};
    case QNetworkReply::HostNotFoundError: return {QStringLiteral("reason_hostNotFound"), args, log};
    case QNetworkReply::SslHandshakeFailedError: return {QStringLiteral("reason_untrustedServer"), args, log};
    case QNetworkReply::TooManyRedirectsError: return {QStringLiteral("reason_tooManyRedirects"), args, log};
    // Every other Qt error, status errors included, shares the generic network reason, which still
    // carries the host and detail.
    default: return {QStringLiteral("reason_network"), args, log};
  }
}

Reason timeoutReason(ReplyTimers::Phase phase, const QString& phaseText, const QString& logPrefix) {
  const QString log = logPrefix + phaseText;
  switch (phase) {
    case ReplyTimers::Phase::connecting: return {QStringLiteral("reason_timeoutConnecting"), {}, log};
    case ReplyTimers::Phase::waiting: return {QStringLiteral("reason_timeoutAnswer"), {}, log};
    // The receiving phase breaks out to the stalled reason after the switch. That return also
    // covers any value outside the three phases.
    case ReplyTimers::Phase::receiving: break;
  }
  return {QStringLiteral("reason_timeoutStalled"), {}, log};
}

}  // namespace vorn::ui
