// The main window's fixed size and where it goes on the screen.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

namespace vorn::host {

inline constexpr QSize kMainWindowSize{390, 760};

// Centred on the screen's available area, then moved onto it: a screen lower (or narrower)
// than the window would otherwise leave its title bar above (or beside) the screen. When the
// window is larger than the area its top-left corner goes to the area's.
QPoint main_window_origin(const QRect& available, const QSize& size = kMainWindowSize);

}  // namespace vorn::host
