// How the chat shows a user and a room at a glance: the avatar's colour and initials, the
// staff label, the unread badge and the one-line preview of a room's last message; and the
// length rule of a user id.
#pragma once

#include <QColor>
#include <QLocale>
#include <QString>

#include "vorn/proto/VornAPI.pb.h"

namespace vorn::ui {

// One of twelve Material colours picked by a hash of the text's UTF-16 code units; blue grey
// for the empty text.
QColor avatarColor(const QString& text);
// "?" for the empty text; otherwise the text upper-cased and cut to 2 UTF-16 code units.
QString avatarInitials(const QString& text);
// The staff label in the locale's language (only the language counts).
QString localizedAdmin(const QLocale& locale);

// User ids are 2 to 20 UTF-16 code units long once trimmed.
bool isValidUserIdLength(const QString& trimmedId);

// "" for no unread message, the number up to 99, "99+" above.
QString unreadBadgeText(qint64 count);

// "<nickname>: <content>" for a text message, "<nickname>: [<type>]" for anything else.
QString messagePreview(const vorn::ChatMessageItem& message);

// Protobuf's UTF-8 text as a QString, and back.
inline QString qs(const std::string& text) { return QString::fromStdString(text); }
inline std::string ss(const QString& text) { return text.toStdString(); }

}  // namespace vorn::ui
