// What the window shows when the start-up cannot go on: why VornVPN cannot start, in the UI's
// language, painted without any QML module (one reason may be that the screens cannot be
// built at all).
#pragma once

#include <QQuickItem>

#include "vorn/channels/notice_item.h"
#include "vorn_vpn_kit/src/utils/reason.h"

namespace vorn::ui {

class Tr;

// A notice (objectName "startupFailed") over the whole of `content`, which the window owns.
channels::NoticeItem* showStartupFailure(const Tr& tr, const Reason& why, QQuickItem& content);

}  // namespace vorn::ui
