// What the chat's screens are set up with: every timing, with the real values (tests shrink
// them), and the locale and time zone that texts and times are shown in.
#pragma once

#include <QLocale>
#include <QString>
#include <QTimeZone>
#include <chrono>

namespace vorn::ui {

// What one chat upload may carry: the API server answers at most 10,485,760 bytes, and the
// download of the file must fit in one answer with room for its envelope.
inline constexpr qint64 kMediaBudget = 10'485'760 - 64 * 1024;

struct ChatTimings {
  // How long a short message stays at the bottom of a chat screen.
  std::chrono::milliseconds snackBar{3000};
  // From choosing Reply until the composer takes the keyboard focus.
  std::chrono::milliseconds replyFocusDelay{300};
  // Scrolling to a newly arrived message, and centring a quoted or pinned one.
  std::chrono::milliseconds scrollToNewest{200};
  std::chrono::milliseconds scrollToMessage{300};
  // From the attach button until the file picker opens (the keyboard is let go first).
  std::chrono::milliseconds pickerDelay{300};
};

struct ChatSettings {
  ChatTimings timings;
  // The screen's locale (the staff label's language) and the zone of every time shown.
  QLocale locale;
  QTimeZone zone = QTimeZone::systemTimeZone();
  // The most bytes one picture, video or file may have, picked, read or recompressed.
  qint64 mediaBudget = kMediaBudget;
  // Where a file is copied before the desktop opens it (empty: the per-user runtime
  // directory).
  QString openDirectory;
  // Where the file picker and the save dialog first open (empty: the home folder).
  QString pickerFolder;
  // The QML module the video page needs, when it is not installed (empty: videos play).
  QString missingVideoModule;
};

}  // namespace vorn::ui
