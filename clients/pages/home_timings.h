// Every timing of the home screen and its connection flow, with the real values; tests
// shrink them.
#pragma once

#include <chrono>

namespace vorn::ui {

struct HomeTimings {
  using ms = std::chrono::milliseconds;

  ms spinnerFrame{500};           // the text spinner of the server section
  ms busyRelease{100};            // after a tap's request was handed over
  ms connectAttempt{30000};       // a connect attempt still connecting then is reported
  ms disconnectWaitLimit{10000};  // a reconnect gives up when the tunnel has not stopped by then
  // Closing the window waits this long for the tunnel to stop before the application ends
  // anyway (the host still waits for its provider, within bounds of its own).
  ms quitStopLimit{20000};
  ms connectivityDebounce{1000};
  ms startupUpdateCheck{2000};
  ms resumeUpdateCheck{1000};
  ms titleTapReset{2000};
  ms snackBar{1000};
  int updateAttemptsPerRun = 5;
};

}  // namespace vorn::ui
