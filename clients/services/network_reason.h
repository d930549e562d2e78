// Why an HTTP exchange failed, as a reason: the usual causes (refused, closed, name not
// found, an untrusted server, a limit that passed) have texts of their own, anything else
// names Qt's words. `logPrefix` leads the log text ("下载失败: ").
#pragma once

#include <QNetworkReply>
#include <QString>

#include "services/reply_timers.h"
#include "vorn_vpn_kit/src/utils/reason.h"

namespace vorn::ui {

Reason networkReason(QNetworkReply::NetworkError error, const QString& detail, const QString& host,
                     const QString& logPrefix);

Reason timeoutReason(ReplyTimers::Phase phase, const QString& phaseText, const QString& logPrefix);

}  // namespace vorn::ui
