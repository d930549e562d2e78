// The named states the screenshot program draws: how the fakes are set before the screens
// are built and what is done to the screens once they show.
#pragma once

#include <QHash>
#include <QLocale>
#include <QSize>
#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

#include "testing/fake_ui_core.h"
#include "testing/screen_view.h"

namespace vorn::ui {

struct ScreenshotState {
  QString name;
  QString description;
  QSize size;      // empty: the host's window, 390 x 760
  QLocale locale;  // C: English (United States)
  std::function<void(testing::FakeUiCore&)> before;
  std::function<void(testing::FakeUiCore&, testing::ScreenView&)> after;
};

std::vector<ScreenshotState> screenshotStates();

// What a state's picture must show once its scene is at rest.
struct ScreenshotExpectation {
  QStringList shows;     // objectNames: its page, its dialog, its popup
  bool endless = false;  // a spinner turns for as long as the state lasts: no two frames are equal
};

// Every state's expectation, by state name.
QHash<QString, ScreenshotExpectation> screenshotExpectations();

}  // namespace vorn::ui
