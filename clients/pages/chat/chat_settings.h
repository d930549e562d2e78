// What the chat's screens are set up with: every timing, with the real values (tests shrink
// them), and the locale and time zone that texts and times are shown in.
#pragma once

#include <QLocale>
#include <QTimeZone>
#include <chrono>

namespace vorn::ui {

struct ChatTimings {
  // How long a short message stays at the bottom of a chat screen.
  std::chrono::milliseconds snackBar{3000};
  // From choosing Reply until the composer takes the keyboard focus.
  std::chrono::milliseconds replyFocusDelay{300};
  // Scrolling to a newly arrived message, and centring a quoted or pinned one.
  std::chrono::milliseconds scrollToNewest{200};
  std::chrono::milliseconds scrollToMessage{300};
};

struct ChatSettings {
  ChatTimings timings;
  // The screen's locale (the staff label's language) and the zone of every time shown.
  QLocale locale;
  QTimeZone zone = QTimeZone::systemTimeZone();
};

}  // namespace vorn::ui
