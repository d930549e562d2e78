// Avatar colours and initials, the staff label, user id lengths, unread badges, previews,
// mentions and file sizes.
#include <gtest/gtest.h>

#include "pages/chat/chat_user.h"
#include "pages/chat/file_size.h"
#include "pages/chat/mentions.h"
#include "support/chat_test_support.h"

namespace vorn::ui::test {
namespace {

// The first four cases pin fixed colours; the rest of the test recomputes the hash itself and
// indexes the same twelve-colour order, so any change to the start value, the multiplier, the wrap
// or the palette order fails here.
TEST(ChatUser, AvatarColourFollowsTheHashOfUtf16CodeUnits) {
  struct Case {
    QString text;
    QRgb colour;
  };
  // Hashing no units would leave 5381, index 5 in the order below, yet the expected blue grey is
  // not among those twelve, so empty text gets a colour of its own.
  const Case cases[] = {
      {QString(), 0x607D8B},                    // blue grey
      {QStringLiteral("a"), 0xFFC107},          // 5381 * 33 + 97 = 177670, mod 12 = 10: amber
      {QStringLiteral("b"), 0x03A9F4},          // 177671 mod 12 = 11: light blue
      {QStringLiteral("c"), 0x2196F3},          // 0: blue
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    // QColor::fromRgb ignores the alpha byte, so the table can hold bare 0xRRGGBB values and both
    // sides compare as opaque colours.
    EXPECT_EQ(avatarColor(c.text).rgb(), QColor::fromRgb(c.colour).rgb());
  }
  // The hash wraps at 32 bits and counts UTF-16 units, so an astral character counts twice.
  quint32 h = 5381;
  // That is 40 BMP units plus one surrogate pair, 42 units in all; 40 multiplications by 33 go far
  // past 32 bits, so the wrap is exercised.
  const QString long_text = QString(40, QChar(0x5BA2)) + QStringLiteral("\U0001F600");
  // Iterating a QString yields QChar units, so the emoji feeds its two surrogates separately, and
  // quint32 arithmetic wraps by the language's rules.
  for (QChar c : long_text) h = h * 33 + c.unicode();
  // Index 10 is amber and 11 light blue, matching "a" and "b" above; index 0 is blue, matching
  // "c".
  static const QRgb order[12] = {0x2196F3, 0x9C27B0, 0x009688, 0xFF9800, 0xE91E63, 0x3F51B5,
                                 0x4CAF50, 0xF44336, 0xFF5722, 0x00BCD4, 0xFFC107, 0x03A9F4};
  EXPECT_EQ(avatarColor(long_text).rgb(), QColor::fromRgb(order[h % 12]).rgb());
}

TEST(ChatUser, InitialsAreTheFirstTwoCodeUnitsUpperCased) {
  struct Case {
    QString text;
    QString initials;
  };
  const Case cases[] = {
      {QStringLiteral("bob"), QStringLiteral("BO")},
      {QStringLiteral("x"), QStringLiteral("X")},
      {QString(), QStringLiteral("?")},
      {QStringLiteral("客服小王"), QStringLiteral("客服")},
      {QStringLiteral("\U0001F600z"), QStringLiteral("\U0001F600")},  // one astral character is two units
      {QStringLiteral("a\U0001F600"), QStringLiteral("A")},          // never half a character
      {QStringLiteral("straße"), QStringLiteral("ST")},
  };
  for (const auto& c : cases) EXPECT_EQ(avatarInitials(c.text), c.initials) << c.text.toStdString();
}

TEST(ChatUser, StaffLabelGoesByLanguageOnly) {
  struct Case {
    QLocale locale;
    QString label;
  };
  const Case cases[] = {
      {QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("管理员")},
      {QLocale(QLocale::Chinese, QLocale::TraditionalChineseScript, QLocale::Taiwan), QStringLiteral("管理员")},
      {QLocale(QLocale::Japanese, QLocale::Japan), QStringLiteral("管理者")},
      {QLocale(QLocale::Korean, QLocale::SouthKorea), QStringLiteral("관리자")},
      {QLocale(QLocale::English, QLocale::UnitedStates), QStringLiteral("Admin")},
      {QLocale(QLocale::German, QLocale::Germany), QStringLiteral("Admin")},
  };
  for (const auto& c : cases) EXPECT_EQ(localizedAdmin(c.locale), c.label) << c.locale.name().toStdString();
}

TEST(ChatUser, UserIdsAreTwoToTwentyUtf16Units) {
  struct Case {
    QString id;
    bool ok;
  };
  const Case cases[] = {
      {QStringLiteral("x"), false},
      {QStringLiteral("ab"), true},
      {QString(20, QLatin1Char('x')), true},
      {QString(21, QLatin1Char('x')), false},
      {QString(20, QChar(0x5BA2)), true},                           // 20 Chinese characters
      {QStringLiteral("\U0001F600").repeated(10), true},            // 10 emoji: 20 units
      {QStringLiteral("\U0001F600").repeated(11), false},           // 11 emoji: 22 units
  };
  for (const auto& c : cases) EXPECT_EQ(isValidUserIdLength(c.id), c.ok) << c.id.size();
}

// Counts of zero or below give no badge; anything above 99 collapses to "99+", even the largest
// qint64.
TEST(ChatUser, UnreadBadgeAndPreview) {
  EXPECT_EQ(unreadBadgeText(0), QString());
  EXPECT_EQ(unreadBadgeText(-3), QString());
  EXPECT_EQ(unreadBadgeText(1), QStringLiteral("1"));
  EXPECT_EQ(unreadBadgeText(99), QStringLiteral("99"));
  EXPECT_EQ(unreadBadgeText(100), QStringLiteral("99+"));
  EXPECT_EQ(unreadBadgeText(std::numeric_limits<qint64>::max()), QStringLiteral("99+"));

  // The preview is the sender, a colon and the text as it stands, with markup left untouched;
  // other message types show their type in brackets instead of their content.
  EXPECT_EQ(messagePreview(textMessage(1, "bob", "hi <b>there</b>")), QStringLiteral("bob: hi <b>there</b>"));
  auto picture = textMessage(2, "amy", "");
  picture.set_message_type("image");
  EXPECT_EQ(messagePreview(picture), QStringLiteral("amy: [image]"));
  picture.set_message_type("sticker");
  EXPECT_EQ(messagePreview(picture), QStringLiteral("amy: [sticker]"));
}

// A name runs from an '@' to the next whitespace and keeps punctuation and further '@'s. An '@'
// inside a word still starts one. Repeats stay in order, and a lone '@' gives nothing. With "@@"
// the first '@' takes the second as its name, and the scan does not start again at the second. The
// ideographic space, the no-break space and the newline all end a name.
TEST(Mentions, EveryAtFollowedByNonSpaceInOrder) {
  struct Case {
    QString text;
    QStringList names;
  };
  const Case cases[] = {
      {QStringLiteral("@alice hi @bob, and @alice"), {"alice", "bob,", "alice"}},
      {QStringLiteral("no mention @ here"), {}},
      {QStringLiteral("@a@b c"), {"a@b"}},
      {QStringLiteral("mail x@y.z"), {"y.z"}},
      {QStringLiteral("@张三\u3000@李四\u00a0@王五\n@\U0001F600"), {"张三", "李四", "王五", "\U0001F600"}},
      {QStringLiteral("@end"), {"end"}},
      {QStringLiteral("@@"), {"@"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extractMentions(c.text), c.names) << c.text.toStdString();
}

// Each unit is 1024 of the one below, and a size stays in the lower unit until it reaches a full
// 1024 of the next. For example, 1048575 / 1024 = 1023.999 KB, which rounds to one decimal as
// "1024.0 KB". Bytes show no decimal.
TEST(FileSize, UnitsWithOneDecimal) {
  struct Case {
    qint64 bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 B"},          {1023, "1023 B"},          {1024, "1.0 KB"},   {1536, "1.5 KB"},
      {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},    {1073741823, "1024.0 MB"}, {1073741824, "1.0 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatFileSize(c.bytes), QString::fromLatin1(c.text)) << c.bytes;
}

}  // namespace
}  // namespace vorn::ui::test
