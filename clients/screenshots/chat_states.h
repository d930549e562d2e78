// The support chat's named states for the screenshot program.
#pragma once

#include <vector>

#include "screenshots/screenshot_states.h"

namespace vorn::ui {

void appendChatStates(std::vector<ScreenshotState>& states);

}  // namespace vorn::ui
