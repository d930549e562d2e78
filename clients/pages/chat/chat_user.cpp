/*
 * Pure helpers for how the chat shows users and rooms, sharing no state.
 */
#include "pages/chat/chat_user.h"

namespace vorn::ui {

QColor avatarColor(const QString& text) {
  if (text.isEmpty()) return QColor::fromRgb(0x607D8B);  // blue grey
  static const QRgb kColours[12] = {
      0x2196F3,  // blue
      0x9C27B0,  // purple
      0x009688,  // teal
      0xFF9800,  // orange
      0xE91E63,  // pink
      0x3F51B5,  // indigo
      0x4CAF50,  // green
      0xF44336,  // red
      0xFF5722,  // deep orange
      0x00BCD4,  // cyan
      0xFFC107,  // amber
      0x03A9F4,  // light blue
  };
  // A djb2-style hash starts at 5381 and, for each UTF-16 unit, multiplies by 33 and adds the
  // unit, wrapping modulo 2^32. The same text always gets the same colour. For "A": 5381*33+65 =
  // 177638, and 177638 % 12 = 2, which is teal.
  quint32 h = 5381;
  for (QChar c : text) h = h * 33 + c.unicode();
  return QColor::fromRgb(kColours[h % 12]);
}

QString avatarInitials(const QString& text) {
  if (text.isEmpty()) return QStringLiteral("?");
  QString upper = text.toUpper();
  // The length is checked after upper-casing because that can lengthen the text: "ß" becomes "SS",
  // which is returned whole.
  if (upper.size() <= 2) return upper;
  // Two code units, unless the second would be half of a character.
  return upper.left(upper.at(1).isHighSurrogate() ? 1 : 2);
}

QString localizedAdmin(const QLocale& locale) {
  switch (locale.language()) {
    case QLocale::Chinese: return QStringLiteral("管理员");
    case QLocale::Japanese: return QStringLiteral("管理者");
    case QLocale::Korean: return QStringLiteral("관리자");
    default: return QStringLiteral("Admin");
  }
}

bool isValidUserIdLength(const QString& trimmedId) { return trimmedId.size() >= 2 && trimmedId.size() <= 20; }

QString unreadBadgeText(qint64 count) {
  // Zero and negative counts give no badge; 100 gives "99+".
  if (count <= 0) return {};
  return count > 99 ? QStringLiteral("99+") : QString::number(count);
}

QString messagePreview(const vorn::ChatMessageItem& message) {
  const QString type = qs(message.message_type());
  // Any type other than "text" shows only its name, for example "[image]".
  const QString body = type == QLatin1String("text") ? qs(message.content()) : QStringLiteral("[%1]").arg(type);
  return qs(message.sender_nickname()) + QStringLiteral(": ") + body;
}

}  // namespace vorn::ui
