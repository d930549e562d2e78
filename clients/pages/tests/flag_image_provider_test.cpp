// Flags from the resources with rounded corners; a grey placeholder for codes without one.
#include <gtest/gtest.h>

#include "widgets/flag_image_provider.h"

namespace vorn::ui::test {
namespace {

TEST(FlagImageProviderTest, PicturesByCodeRoundedAndAPlaceholderOtherwise) {
  FlagImageProvider provider;
  struct Case {
    const char* code;
    bool picture;
  };
  for (const Case c : {Case{"JP", true}, Case{"us", true}, Case{"XX", false}, Case{"../jp", false}, Case{"", false}}) {
    EXPECT_EQ(FlagImageProvider::hasFlag(QString::fromLatin1(c.code)), c.picture) << c.code;
    QSize size;
    const QImage image = provider.requestImage(QString::fromLatin1(c.code), &size, QSize(48, 36));
    EXPECT_EQ(size, QSize(48, 36));
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "rounded corner, " << c.code;
    const QColor centre = image.pixelColor(24, 18);
    EXPECT_EQ(centre == QColor(0xD5, 0xD9, 0xDC), !c.picture) << c.code;
  }
  QSize size;
  EXPECT_EQ(provider.requestImage("jp", &size, QSize()).size(), QSize(24, 18));
}

}  // namespace
}  // namespace vorn::ui::test
