// Flags from the resources with rounded corners; a grey placeholder for codes without one.
#include <gtest/gtest.h>

#include "widgets/flag_item.h"

namespace vorn::ui::test {
namespace {

TEST(FlagItemTest, PicturesByCodeRoundedAndAPlaceholderOtherwise) {
  struct Case {
    const char* code;
    bool picture;
  };
  for (const Case c : {Case{"JP", true}, Case{"us", true}, Case{"XX", false}, Case{"../jp", false}, Case{"", false}}) {
    EXPECT_EQ(FlagItem::hasFlag(QString::fromLatin1(c.code)), c.picture) << c.code;
    const QImage image = FlagItem::render(QString::fromLatin1(c.code), QSize(48, 36));
    EXPECT_EQ(image.size(), QSize(48, 36));
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "rounded corner, " << c.code;
    EXPECT_EQ(image.pixelColor(24, 18) == QColor(0xD5, 0xD9, 0xDC), !c.picture) << c.code;
  }
}

}  // namespace
}  // namespace vorn::ui::test
