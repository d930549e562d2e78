/*
 * Places the main window centred in the available area, with its top-left corner kept on screen.
 */
#include "vorn/host/window_geometry.h"

#include <algorithm>

namespace vorn::host {

QPoint main_window_origin(const QRect& available, const QSize& size) {
  auto place = [](int start, int extent, int length) {
    const int centred = start + (extent - length) / 2;
    // On a 1024x700 area, a 760-tall window centres at y = -30, is pulled to -60 by min, and max
    // brings it back to 0.
    return std::max(start, std::min(centred, start + extent - length));
  };
  return QPoint(place(available.x(), available.width(), size.width()),
                place(available.y(), available.height(), size.height()));
}

}  // namespace vorn::host
