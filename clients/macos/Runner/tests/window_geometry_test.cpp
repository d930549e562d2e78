#include "vorn/host/window_geometry.h"

#include <gtest/gtest.h>

namespace vorn::host {
namespace {

TEST(MainWindowOrigin, CentresOnTheScreenAndKeepsTheWindowOnIt) {
  struct Case {
    QRect available;
    QPoint origin;
  };
  const Case cases[] = {
      {QRect(0, 0, 1280, 900), QPoint(445, 70)},
      {QRect(0, 25, 1440, 875), QPoint(525, 82)},     // a menu bar above the area
      {QRect(1920, 0, 1280, 1000), QPoint(2365, 120)},  // a screen right of another
      {QRect(0, 0, 1024, 700), QPoint(317, 0)},       // lower than the window: top edge on it
      {QRect(0, 30, 300, 500), QPoint(0, 30)},        // smaller both ways: top-left corner
      {QRect(0, 0, 390, 760), QPoint(0, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(main_window_origin(c.available), c.origin)
        << c.available.x() << "," << c.available.y() << " " << c.available.width() << "x"
        << c.available.height();
  }
}

}  // namespace
}  // namespace vorn::host
